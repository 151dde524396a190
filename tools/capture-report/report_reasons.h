// Why figures are left out, and why a capture's figures stop before the end
// of its file, in capture-report's words: the one place every output words a
// reason, since the finished figures hold them as values.
#pragma once

#include <string>

#include "capture_analysis.h"

// Why figures are left out, in words that name the option that reads them
// anyway; empty for none.
std::string reasonWords(const leftOut& why);

// Why the figures stop before the end of the file; empty when they do not.
std::string incompleteWords(const readFailure& failure);

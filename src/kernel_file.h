// Reading the kernel's text files (/proc, /sys) whole.
#pragma once

#include <string>

// Reads the file at path whole into text. The kernel builds such files in
// page-sized pieces as they are read, so a line must never be cut between
// two reads: everything up to the end is taken. Returns false, with errno set
// and text empty, when the file cannot be opened or read.
bool readKernelFile(const std::string& path, std::string& text);

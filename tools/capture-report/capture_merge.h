// --merge: the JSON documents of capture-report read back, each capture's
// state added into one total, as if every capture's CSV had been read
// together. The documents are streamed: memory holds one capture at a time
// and the total, whatever their number. What cannot merge is refused whole,
// with one line that names the file and why, and nothing on standard output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "report_json.h"

// Whether this build can merge (it needs the JSON library).
bool mergeAvailable();

// Reads the documents in files ("-" is standard input) and writes their
// total: as text, the total's section of the report; as JSON, a document of
// every capture (figures, identity and state, as they came) and the total,
// which merges again. Returns the exit status.
int mergeDocuments(const std::vector<std::string>& files, bool json, const reportContext& context);

// One document from in merged into a total of its own: why it cannot merge,
// empty when it can. Writes nothing; for the fuzz target, which feeds it any
// bytes.
std::string mergeOneDocument(std::FILE* in);

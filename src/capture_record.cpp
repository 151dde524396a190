/*
 * Defines, once for the whole program, the globals its header declares extern.
 */
#include "capture_record.h"

#include "record_store.h"

recordStore packetCache;
std::string id;

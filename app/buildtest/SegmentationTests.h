#pragma once
// The segmentation group's shared step (the group's list: ABT_SegmentationTests in BuildTestDriver.h).
#include <cstdint>

#include "CString.h"

// Every open document against the document of its file title with "_Cmp" in the folder (which ends
// with a separator), compared with TW_DocumentsIdentical; each result is an entry under the
// comparison path when it differs. The open documents must match the folder's "_Cmp" documents one
// to one: a "_Cmp" document that no open document claims is an entry under its path, so that a
// feature that produced fewer documents (or none) does not pass. A result without its "_Cmp"
// document, or a comparison that cannot be made, is an error: false. While re-baselining, each open
// document is written as its "_Cmp" document instead.
bool ABT_CompareOpenDocsWithCmp(const CString& folder, CString* failureList, uint32_t* failureCount);

#pragma once
// How deep a DICOM file's sequences nest, found before the toolkit reads it. The toolkit reads a
// sequence by recursion, a few kilobytes of stack per level: a damaged or crafted file nested a few
// thousand levels deep ends the program on a worker thread's stack. Real headers nest a few levels
// (structured reports some tens); a file nested deeper than kDeepestSequenceNesting is refused.
//
// The walk reads the bytes without the toolkit and keeps no more than the open sequences and
// items: the meta group, the data set in the encoding its transfer syntax names (implicit or
// explicit VR, little or big endian, deflated), defined and undefined lengths, sequences stored as
// UN, encapsulated pixel data. Values are skipped, not read. It takes anything the toolkit could
// read as a sequence for one, so the depth it finds is never less than the toolkit's.

#include <cstdint>
#include <string>

namespace twk::dicom {

constexpr int kDeepestSequenceNesting = 100;

// False when sequences nest deeper than deepest levels in the bytes of a DICOM file (with or without
// its preamble) or in the file at the path. True for anything else, damaged files included: those
// are refused by the toolkit.
bool nestingWithinBound(const uint8_t* bytes, uint64_t length, int deepest = kDeepestSequenceNesting);
bool fileNestingWithinBound(const std::string& nativePath, int deepest = kDeepestSequenceNesting);
// The cause given for such a file.
std::string nestingTooDeepReason(int deepest = kDeepestSequenceNesting);

}  // namespace twk::dicom

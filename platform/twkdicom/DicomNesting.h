#pragma once
// How deep a DICOM file's sequences nest, found before the toolkit reads it. The toolkit reads a
// sequence by recursion, a few kilobytes of stack per level: a damaged or crafted file nested a few
// thousand levels deep ends the program on a worker thread's stack. Real headers nest a few levels
// (structured reports some tens); a file nested deeper than kDeepestSequenceNesting is refused.
//
// The toolkit reads the meta group as far as its group length (0002,0000) says, whatever groups
// the elements there belong to, and keeps them in the file's meta information; writing that meta
// information back costs about twice the time for each level of a sequence nested there (a group
// length stretched over a sequence of 28 levels took 50 s). The meta group holds no sequence: a file
// whose meta information, as the toolkit reads it, holds one is refused. A group length a little
// off, over a plain element, is read as the toolkit reads it.
//
// The toolkit shortens a directory record's type (0004,1430), within an item of the Directory Record
// Sequence (0004,1220) as a DICOMDIR holds them, to the 16 characters of a code string as it reads
// it, and throws from inside its read for one of more than 32 (leaving what it read allocated): such
// a file is refused too.
//
// The walk reads the bytes without the toolkit and keeps no more than the open sequences and
// items: the meta group as far as the toolkit reads it, the data set in the encoding its transfer
// syntax names (implicit or explicit VR, little or big endian, deflated), defined and undefined
// lengths, sequences stored as UN, encapsulated pixel data. Values are skipped, not read. It takes
// anything the toolkit could read as a sequence for one, so the depth it finds is never less than
// the toolkit's.

#include <cstdint>
#include <string>

namespace twk::dicom {

constexpr int kDeepestSequenceNesting = 100;

// Why the toolkit must not be given the bytes of a DICOM file (with or without its preamble) or the
// file at the path: nestingTooDeepReason() when sequences nest deeper than deepest levels,
// metaInformationSequenceReason() when the meta information, as far as its group length (0002,0000)
// reaches, holds a sequence, directoryRecordTypeReason() for a directory record type the toolkit
// cannot shorten. Empty for anything else, damaged files included: those are refused by the toolkit.
std::string structureFault(const uint8_t* bytes, uint64_t length, int deepest = kDeepestSequenceNesting);
std::string fileStructureFault(const std::string& nativePath, int deepest = kDeepestSequenceNesting);
// The causes given for such files.
std::string nestingTooDeepReason(int deepest = kDeepestSequenceNesting);
std::string metaInformationSequenceReason();
std::string directoryRecordTypeReason();

}  // namespace twk::dicom

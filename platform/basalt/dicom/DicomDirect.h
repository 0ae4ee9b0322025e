#pragma once
// A stored header block read straight from its bytes, without building a toolkit data set.
//
// Documents store one header per slice (see DICOMREC::header), and opening a document reads all of
// them for their facts. The toolkit builds an object per element and takes process-wide locks for
// each, so threads reading headers side by side mostly wait for each other. The stored form is narrow
// (preamble, "DICM", meta group, data set, all Explicit VR Little Endian with defined lengths), and
// its values are read here as the toolkit reads them.
//
// The reading is strict: a block in any other form is not read (read() gives false), and a value
// whose reading could differ from the toolkit's (padding around value delimiters, a NUL inside a text,
// a number text with other characters, a value of the VR UN) marks the header unsure. Callers then let
// the toolkit read the block, so that the facts never depend on which reader read them.
// Tags are (group << 16) | element.

#include <cstdint>
#include <string>
#include <vector>

namespace twk::dcm {

class DirectHeader {
 public:
  // Walks the block (no 8-byte length before it): false when it is not in the stored form exactly,
  // down to the items of its sequences.
  bool read(const uint8_t* bytes, uint64_t length);

  // The trimmed text of all values ('\' between); false when absent or empty.
  bool text(uint32_t tag, std::string& value) const { return textOf(find(data_, tag), value); }
  bool metaText(uint32_t tag, std::string& value) const { return textOf(find(meta_, tag), value); }
  // Value index of a number of a binary VR, DS or IS; false when absent, empty, past the values,
  // not finite or of another VR.
  bool number(uint32_t tag, unsigned index, double& value) const;
  // The number of values of a non-empty element; 0 when absent or empty.
  int valueCount(uint32_t tag) const;
  // The count doubles of an FD element of exactly count values.
  bool doubles(uint32_t tag, double* values, int count) const;
  bool has(uint32_t tag) const { return find(data_, tag) != nullptr; }
  bool hasGroup(uint16_t group) const;

  // A value was met that only the toolkit reads for sure.
  bool unsure() const { return unsure_; }
  void markUnsure() const { unsure_ = true; }

 private:
  struct Element {
    uint32_t tag;
    char vr[2];
    const uint8_t* value;
    uint32_t length;
  };
  static const Element* find(const std::vector<Element>& elements, uint32_t tag);
  // One element at `at`, before end: its tag, VR and value; a sequence's items are walked into.
  static bool walk(const uint8_t* p, uint64_t end, uint64_t& at, Element& out, int depth);
  bool textOf(const Element* e, std::string& value) const;
  // The trimmed text of a string value, or false (and unsure) when its reading could differ.
  bool cleanText(const Element& e, std::string& value) const;

  std::vector<Element> meta_, data_;  // each sorted by tag
  mutable bool unsure_ = false;
};

}  // namespace twk::dcm

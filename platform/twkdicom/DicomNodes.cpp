// Element trees (DCMNODE): built from headers or node by node, searched and shown as text.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "DicomInternal.h"
#include "TwkMem.h"

using namespace twk::dicom;

namespace {

// Longest binary value (in numbers) that a node shows in full.
constexpr unsigned long kMaxShownNumbers = 64;

wchar_t* copyWide(const std::wstring& text) { return PR_CopyString(text.c_str()); }

std::wstring tagText(uint32_t tag) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%04X,%04X", TWKDCM_TagGroup(tag), TWKDCM_TagElement(tag));
  return text;
}

// A node and its texts in one block, freed with it: a header of a million elements is a million
// blocks (and its children arrays), not four million.
DCMNODE* newNode(uint32_t tag, uint16_t vr, const std::wstring& name, const wchar_t* value) {
  // The node's text is the name, " : " and the tag, e.g. "Rows : 0028,0010"; the name is also kept
  // alone, and the value when one is given.
  const std::wstring text = name + L" : " + tagText(tag);
  const size_t valueLength = value ? std::wcslen(value) : 0;
  // Each text counts its terminator: a text of 20, a name of 9 and a value of 5 need 21 + 10 + 6 =
  // 37 wide characters after the node. A null value takes no room, but an empty value still takes
  // its terminator.
  const size_t characters = text.size() + 1 + name.size() + 1 + (value ? valueLength + 1 : 0);
  static_assert(sizeof(DCMNODE) % alignof(wchar_t) == 0, "texts follow the node");
  // One allocation holds the node and then its texts, so freeing the node frees its texts as well;
  // TWKDCM_DeleteDCMNODE relies on this.
  void* block = pf_malloc(int64_t(sizeof(DCMNODE) + characters * sizeof(wchar_t)));
  if (!block) return nullptr;
  auto* node = new (block) DCMNODE();
  wchar_t* at = reinterpret_cast<wchar_t*>(node + 1);
  // Copies length characters, terminates them and moves past the terminator. The copies, in the
  // order text, name, value, must stay within the characters counted above.
  auto place = [&at](const wchar_t* from, size_t length) {
    wchar_t* start = at;
    std::wmemcpy(start, from, length);
    start[length] = L'\0';
    at += length + 1;
    return start;
  };
  node->tag = tag;
  node->vr = vr;
  node->text = place(text.c_str(), text.size());
  node->name = place(name.c_str(), name.size());
  if (value) node->value = place(value, valueLength);
  return node;
}

// The children array grows by doubling, so that a header of a million elements is built in one
// pass (grown by one node at a time, it was copied once per element).
bool appendChild(DCMNODE* parent, DCMNODE* child) {
  // A parent already holding UINT32_MAX children is refused, since its count could not grow.
  if (!parent || !child || parent->numChildren == UINT32_MAX) return false;
  if (parent->numChildren >= parent->capacity) {
    const uint32_t n = parent->numChildren;
    // Room grows 0 → 8 → 16 → 32 and so on; past UINT32_MAX / 2 it jumps straight to UINT32_MAX.
    const uint32_t room = n < 8 ? 8 : n > UINT32_MAX / 2 ? UINT32_MAX : 2 * n;
    DCMNODE** grown = parent->children;
    // The array is reallocated through a copy of the pointer, so on failure the parent keeps its
    // old array and the child is not added: it stays the caller's.
    if (!pf_realloc(&grown, int64_t(room) * int64_t(sizeof(DCMNODE*)))) return false;
    parent->children = grown;
    parent->capacity = room;
  }
  parent->children[parent->numChildren++] = child;
  return true;
}

uint16_t vrCode(DcmEVR vr) {
  const char* name = DcmVR(vr).getVRName();
  // Returns 0 when the toolkit gives no VR name of at least two characters.
  if (!name || std::strlen(name) < 2) return 0;
  return TWKDCM_VR(name[0], name[1]);
}

std::wstring dictionaryName(DcmTag tag) {
  const char* name = tag.getTagName();
  return name ? std::wstring(CString(name).wstr()) : std::wstring(L"Unknown");
}

bool isBinaryVr(DcmEVR vr) {
  switch (vr) {
    case EVR_OB: case EVR_OW: case EVR_OF: case EVR_OD: case EVR_OL: case EVR_OV: case EVR_UN: case EVR_ox:
    case EVR_px: case EVR_pixelSQ:
      return true;
    default:
      return false;
  }
}

// The tags a tree is built of (sorted; none: every element).
using TagFilter = std::vector<uint32_t>;

// An empty filter takes every tag; otherwise the binary search needs the filter sorted, which
// TWKDCM_CreateDCMNODEOfTags does.
bool wanted(const TagFilter& only, uint32_t tag) {
  return only.empty() || std::binary_search(only.begin(), only.end(), tag);
}

bool addItemChildren(DcmItem* item, DcmItem* root, DCMNODE* parent, const TagFilter& only);

// Drops the last child of parent (a node just added that holds nothing asked for).
void dropLastChild(DCMNODE* parent) {
  // Valid only right after that child was appended; it deletes the child's whole subtree.
  TWKDCM_DeleteDCMNODE(&parent->children[parent->numChildren - 1]);
  --parent->numChildren;
}

bool addElement(DcmElement* element, DcmItem* root, DCMNODE* parent, const TagFilter& only) {
  DcmTag tag = element->getTag();
  const DcmEVR vr = tag.getEVR();
  const uint32_t code = tagOf(tag);
  // A sequence is built even when its tag is not asked for, because its items may hold wanted
  // tags. Afterwards it is dropped if nothing wanted lies below it and its own tag is not wanted.
  if (vr == EVR_SQ) {
    DCMNODE* node = newNode(code, vrCode(vr), dictionaryName(tag), nullptr);
    if (!node || !appendChild(parent, node)) {
      TWKDCM_DeleteDCMNODE(&node);
      return false;
    }
    const std::vector<DcmItem*> items = itemsOf(static_cast<DcmSequenceOfItems*>(element));
    for (size_t i = 0; i < items.size(); ++i) {
      // Items are numbered from 1, tagged (FFFE,E000) and given VR 0.
      DCMNODE* itemNode = newNode(TWKDCM_TAG(0xFFFE, 0xE000), 0, L"Item #" + std::to_wstring(i + 1), nullptr);
      if (!itemNode || !appendChild(node, itemNode)) {
        TWKDCM_DeleteDCMNODE(&itemNode);
        return false;
      }
      // On failure the partial subtree stays attached; createTree then deletes the whole tree from
      // its root.
      if (!addItemChildren(items[i], root, itemNode, only)) return false;
      // An item left empty under a filter is dropped, but the items after it keep their numbers,
      // so "Item #2" may stand alone.
      if (!only.empty() && itemNode->numChildren == 0) dropLastChild(node);
    }
    if (!only.empty() && node->numChildren == 0 && !wanted(only, code)) dropLastChild(parent);
    return true;
  }
  if (!wanted(only, code)) return true;
  std::wstring value;
  const unsigned long numbers = element->getVM();
  const bool pixelData = TWKDCM_TagGroup(code) == 0x7FE0;
  // Pixel data of group 7FE0, pixel sequences, binary values longer than 64 bytes, and values of
  // more than 64 numbers are shown only by their size, e.g. "<512 bytes>". For binary VRs the
  // length checked is in bytes, not numbers.
  if (pixelData || vr == EVR_pixelSQ || (isBinaryVr(vr) && element->getLength() > kMaxShownNumbers) ||
      numbers > kMaxShownNumbers) {
    value = L"<" + std::to_wstring(element->getLength()) + L" bytes>";
  } else {
    std::string bytes;
    // When elementString fails, the node still gets a value, but an empty one.
    if (elementString(element, bytes)) value = decodeText(root, bytes).wstr();
  }
  DCMNODE* node = newNode(code, vrCode(vr), dictionaryName(tag), value.c_str());
  if (!node || !appendChild(parent, node)) {
    TWKDCM_DeleteDCMNODE(&node);
    return false;
  }
  return true;
}

bool addItemChildren(DcmItem* item, DcmItem* root, DCMNODE* parent, const TagFilter& only) {
  if (!item) return true;
  for (DcmElement* element : elementsOf(item))
    if (!addElement(element, root, parent, only)) return false;
  return true;
}

DCMNODE* createTree(const DCMFF* header, const TagFilter& only) {
  if (!header) return nullptr;
  // The root has tag 0, VR 0 and no value. The meta information's elements come first among its
  // children, then the data set's.
  DCMNODE* root = newNode(0, 0, L"DICOM header", nullptr);
  if (!root) return nullptr;
  DCMFF* file = const_cast<DCMFF*>(header);
  DcmDataset* data = file->file.getDataset();
  // The data set is passed as root for both groups, so text in the meta information is also
  // decoded with the data set.
  if (!addItemChildren(file->file.getMetaInfo(), data, root, only) || !addItemChildren(data, data, root, only)) {
    TWKDCM_DeleteDCMNODE(&root);
    return nullptr;
  }
  return root;
}

// Little-endian numbers of a raw value as text separated by '\'.
template <class T>
std::wstring numbersText(const uint8_t* bytes, int64_t length) {
  std::wstring text;
  // Trailing bytes too few for a whole number are ignored: 5 bytes read as uint16_t give two
  // numbers.
  for (int64_t at = 0; at + int64_t(sizeof(T)) <= length; at += int64_t(sizeof(T))) {
    T value;
    std::memcpy(&value, bytes + at, sizeof(T));  // this library runs on little-endian hosts only
    wchar_t number[64];
    // Floating-point numbers are printed to 10 significant digits, integers as long long.
    if constexpr (std::is_floating_point_v<T>)
      std::swprintf(number, 64, L"%.10g", double(value));
    else
      std::swprintf(number, 64, L"%lld", static_cast<long long>(value));
    text += (text.empty() ? L"" : L"\\") + std::wstring(number);
  }
  return text;
}

}  // namespace

DCMNODE* TWKDCM_CreateDCMNODE(const DCMFF* header) { return createTree(header, {}); }

DCMNODE* TWKDCM_CreateDCMNODEOfTags(const DCMFF* header, const uint32_t* tags, int count) {
  // A null tag list or a count below 1 gives no tree at all, rather than a full one.
  if (!tags || count < 1) return nullptr;
  TagFilter only(tags, tags + count);
  // Sorted for the binary search in wanted(); a tag listed twice does no harm.
  std::sort(only.begin(), only.end());
  return createTree(header, only);
}

void TWKDCM_DeleteDCMNODE(DCMNODE** root) {
  if (!root || !*root) return;
  // Iterative, so that deep trees cannot exhaust the stack.
  std::deque<DCMNODE*> pending{*root};
  while (!pending.empty()) {
    // Each node is taken from the queue and its children queued before its own memory is freed.
    // The children array is freed first, then the node block along with its texts.
    DCMNODE* node = pending.front();
    pending.pop_front();
    for (uint32_t i = 0; i < node->numChildren; ++i)
      if (node->children[i]) pending.push_back(node->children[i]);
    pf_free(&node->children);
    pf_free(&node);  // its texts with it
  }
  *root = nullptr;
}

bool TWKDCM_GetTagName(uint32_t tag, CString* name) {
  if (!name) return false;
  DcmTag dictionaryTag(key(tag));
  const char* found = dictionaryTag.getTagName();
  if (!found || std::strcmp(found, DcmTag_ERROR_TagName) == 0) return false;
  *name = CString(found);
  return true;
}

DCMNODE* TWKDCM_NewDCMNODE(uint32_t tag, uint16_t vr, const void* value, int64_t length) {
  CString name;
  // A node is made only for a tag the dictionary names. A negative length, or a positive length
  // with no bytes, is refused.
  if (!TWKDCM_GetTagName(tag, &name) || length < 0 || (length > 0 && !value)) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(value);
  // The low byte of vr holds the VR's first character.
  const char first = char(vr & 0xFF), second = char(vr >> 8);
  const std::string vrName{first, second};
  std::wstring text;
  bool hasValue = true;
  if (vrName == "US") text = numbersText<uint16_t>(bytes, length);
  else if (vrName == "SS") text = numbersText<int16_t>(bytes, length);
  else if (vrName == "UL") text = numbersText<uint32_t>(bytes, length);
  else if (vrName == "SL") text = numbersText<int32_t>(bytes, length);
  else if (vrName == "FL") text = numbersText<float>(bytes, length);
  else if (vrName == "FD") text = numbersText<double>(bytes, length);
  else if (vrName == "AT") {
    for (int64_t at = 0; at + 4 <= length; at += 4) {
      // Each 4 bytes hold a group and then an element, little endian: 10 00 20 00 reads as
      // "(0010,0020)".
      const uint32_t group = bytes[at] | (bytes[at + 1] << 8), element = bytes[at + 2] | (bytes[at + 3] << 8);
      text += (text.empty() ? L"" : L"\\") + std::wstring(L"(") + tagText(TWKDCM_TAG(group, element)) + L")";
    }
  } else if (vrName == "SQ") {
    // A sequence node gets no value, so the value getters return null for it.
    hasValue = false;
  } else if (vrName == "OB" || vrName == "OW" || vrName == "OF" || vrName == "OD" || vrName == "UN") {
    text = L"<" + std::to_wstring(length) + L" bytes>";
  } else {
    // Text kinds: the stored bytes without padding, read as the 8-bit code page.
    std::string raw(reinterpret_cast<const char*>(bytes), size_t(length));
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\0')) raw.pop_back();
    text = decodeText(nullptr, raw).wstr();
  }
  return newNode(tag, vr, name.wstr(), hasValue ? text.c_str() : nullptr);
}

// The parent takes the child: deleting the parent later deletes the child too.
bool TWKDCM_AddDCMNODEchild(DCMNODE* parent, DCMNODE* child) { return parent != child && appendChild(parent, child); }

const DCMNODE* TWKDCM_FindDCMNODE(const DCMNODE* root, uint32_t tag) {
  if (!root) return nullptr;
  // Breadth first: the top level is searched before anything deeper.
  std::deque<const DCMNODE*> pending{root};
  while (!pending.empty()) {
    const DCMNODE* node = pending.front();
    pending.pop_front();
    // The root itself is never matched, so a search for tag 0 does not return it.
    if (node != root && node->tag == tag) return node;
    for (uint32_t i = 0; i < node->numChildren; ++i)
      if (node->children[i]) pending.push_back(node->children[i]);
  }
  return nullptr;
}

wchar_t* TWKDCM_GetValueToString(const DCMNODE* node) {
  // The caller owns the copy. Nodes without a value (sequences, items, the root) give null.
  return node && node->value ? PR_CopyString(node->value) : nullptr;
}

wchar_t* TWKDCM_GetFirstConvertVal(const DCMNODE* node) {
  if (!node || !node->value) return nullptr;
  // Only the first of several backslash-separated values is kept.
  std::wstring first(node->value);
  const size_t slash = first.find(L'\\');
  if (slash != std::wstring::npos) first.resize(slash);
  const char a = char(node->vr & 0xFF), b = char(node->vr >> 8);
  const std::string vr{a, b};
  // A numeric value is reformatted to 15 significant digits: " 1.50000" (wcstod skips leading
  // blanks) becomes "1.5", and "0010" becomes "10". Text that is empty, has anything but spaces
  // after the number, or is not finite is kept as it stands.
  if (vr == "DS" || vr == "IS" || vr == "FL" || vr == "FD" || vr == "US" || vr == "SS" || vr == "UL" || vr == "SL") {
    wchar_t* end = nullptr;
    const double number = std::wcstod(first.c_str(), &end);
    while (end && *end == L' ') ++end;
    if (!first.empty() && end && *end == L'\0' && std::isfinite(number)) {
      wchar_t text[64];
      std::swprintf(text, 64, L"%.15g", number);
      first = text;
    }
  }
  return copyWide(first);
}

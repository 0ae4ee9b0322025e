// The protected-health-information profile: its text form, the default profile, the PHI records
// of a header and de-identification of headers and files.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <unistd.h>

#include "DicomInternal.h"
#include "TextCodec.h"
#include "TwkMem.h"

using namespace twk::dicom;

namespace {

// Remove drops the element, Empty keeps it with no value, Replace writes a value into it, and Keep
// leaves it as it is. A sequence that matches Keep or Remove is not entered, so the rules never
// reach its items.
enum class PhiAction { Remove, Empty, Replace, Keep };

// group and element hold only the fixed digits, and the masks say which nibbles count. For
// example, "(60xx,3000)" parses to group 0x6000 with groupMask 0xFF00. A tag in group 0x6012 then
// matches, because 0x6012 & 0xFF00 = 0x6000.
struct PhiRule {
  uint16_t group = 0, groupMask = 0xFFFF;      // a 0 nibble in a mask stands for 'x'
  uint16_t element = 0, elementMask = 0xFFFF;
  PhiAction action = PhiAction::Remove;
  std::string value;  // replacement given in the profile (replace only), UTF-8
  // Tells a replace rule that gives its own text apart from one that gives none. A rule with no
  // text falls back to neutralValue, or to new UIDs for UI elements.
  bool hasValue = false;
  // Counts the 'x' digits over both halves of the tag; "(60xx,3000)" gives 2. ruleFor uses this
  // count to prefer the more specific rule.
  int wildcards = 0;

  bool matches(uint32_t tag) const {
    return (TWKDCM_TagGroup(tag) & groupMask) == group && (TWKDCM_TagElement(tag) & elementMask) == element;
  }
};

// Rules stay in file order, duplicates included. removePrivate starts true, so a profile with no
// "private" line removes private elements.
struct PhiProfile {
  std::vector<PhiRule> rules;
  bool removePrivate = true;
};

// The default: the Basic Application Level Confidentiality Profile (PS3.15 Annex E, table E.1-1).
// Actions X, X/Z, X/D and X/Z/D remove; Z and Z/D empty; D and U replace (U: a new UID). Sequences
// marked X/Z/U* (referenced image and source image sequences) have no rule: the rules apply to their items.
const char kDefaultProfile[] = R"(# Tarnwick PHI profile: one rule a line, "(gggg,eeee) action [value]".
# Actions: remove, empty, replace, keep. 'x' stands for any hexadecimal digit.
# "private remove" or "private keep" decides the private elements (odd groups).
(0002,0003) replace
(0008,0012) remove
(0008,0013) remove
(0008,0014) replace
(0008,0015) remove
(0008,0018) replace
(0008,0020) empty
(0008,0021) remove
(0008,0022) remove
(0008,0023) empty
(0008,0024) remove
(0008,0025) remove
(0008,002A) remove
(0008,0030) empty
(0008,0031) remove
(0008,0032) remove
(0008,0033) empty
(0008,0034) remove
(0008,0035) remove
(0008,0050) empty
(0008,0058) replace
(0008,0080) remove
(0008,0081) remove
(0008,0082) remove
(0008,0090) empty
(0008,0092) remove
(0008,0094) remove
(0008,0096) remove
(0008,010D) replace
(0008,0201) remove
(0008,1010) remove
(0008,1030) remove
(0008,103E) remove
(0008,1040) remove
(0008,1048) remove
(0008,1049) remove
(0008,1050) remove
(0008,1052) remove
(0008,1060) remove
(0008,1062) remove
(0008,1070) remove
(0008,1072) remove
(0008,1080) remove
(0008,1084) remove
(0008,1110) remove
(0008,1111) remove
(0008,1120) remove
(0008,1155) replace
(0008,1195) replace
(0008,2111) remove
(0008,3010) replace
(0008,4000) remove
(0008,9123) replace
(0010,0010) empty
(0010,0020) empty
(0010,0021) remove
(0010,0030) empty
(0010,0032) remove
(0010,0040) empty
(0010,0050) remove
(0010,0101) remove
(0010,0102) remove
(0010,1000) remove
(0010,1001) remove
(0010,1002) remove
(0010,1005) remove
(0010,1010) remove
(0010,1020) remove
(0010,1030) remove
(0010,1040) remove
(0010,1050) remove
(0010,1060) remove
(0010,1080) remove
(0010,1081) remove
(0010,1090) remove
(0010,2000) remove
(0010,2110) remove
(0010,2150) remove
(0010,2152) remove
(0010,2154) remove
(0010,2160) remove
(0010,2180) remove
(0010,21A0) remove
(0010,21B0) remove
(0010,21C0) remove
(0010,21D0) remove
(0010,21F0) remove
(0010,2203) remove
(0010,2297) remove
(0010,2299) remove
(0010,4000) remove
(0018,0010) empty
(0018,1000) remove
(0018,1002) replace
(0018,1004) remove
(0018,1005) remove
(0018,1007) remove
(0018,1008) remove
(0018,1012) remove
(0018,1014) remove
(0018,1030) remove
(0018,1200) remove
(0018,1201) remove
(0018,1202) remove
(0018,1400) remove
(0018,4000) remove
(0018,700A) remove
(0018,700C) remove
(0018,9074) remove
(0018,9151) remove
(0018,9424) remove
(0018,9516) remove
(0018,9517) remove
(0018,A003) remove
(0020,000D) replace
(0020,000E) replace
(0020,0010) empty
(0020,0052) replace
(0020,0200) replace
(0020,3401) remove
(0020,3404) remove
(0020,3406) remove
(0020,4000) remove
(0020,9158) remove
(0020,9161) replace
(0020,9164) replace
(0028,1199) replace
(0028,1214) replace
(0028,4000) remove
(0032,0012) remove
(0032,1020) remove
(0032,1021) remove
(0032,1030) remove
(0032,1032) remove
(0032,1033) remove
(0032,1060) remove
(0032,1070) remove
(0032,4000) remove
(0038,0010) remove
(0038,0011) remove
(0038,001E) remove
(0038,0020) remove
(0038,0021) remove
(0038,0040) remove
(0038,0050) remove
(0038,0060) remove
(0038,0061) remove
(0038,0062) remove
(0038,0300) remove
(0038,0400) remove
(0038,0500) remove
(0038,1234) remove
(0038,4000) remove
(0040,0001) remove
(0040,0002) remove
(0040,0003) remove
(0040,0004) remove
(0040,0005) remove
(0040,0006) remove
(0040,0007) remove
(0040,000B) remove
(0040,0010) remove
(0040,0011) remove
(0040,0012) remove
(0040,0241) remove
(0040,0242) remove
(0040,0243) remove
(0040,0244) remove
(0040,0245) remove
(0040,0250) remove
(0040,0251) remove
(0040,0253) remove
(0040,0254) remove
(0040,0275) remove
(0040,0280) remove
(0040,0555) remove
(0040,1001) remove
(0040,1004) remove
(0040,1005) remove
(0040,1010) remove
(0040,1011) remove
(0040,1101) remove
(0040,1102) remove
(0040,1103) remove
(0040,1400) remove
(0040,2001) remove
(0040,2008) remove
(0040,2009) remove
(0040,2010) remove
(0040,2016) empty
(0040,2017) empty
(0040,2400) remove
(0040,3001) remove
(0040,4023) replace
(0040,4025) remove
(0040,4027) remove
(0040,4030) remove
(0040,4034) remove
(0040,4035) remove
(0040,4036) remove
(0040,4037) remove
(0040,A073) remove
(0040,A075) replace
(0040,A078) remove
(0040,A07A) remove
(0040,A07C) remove
(0040,A088) empty
(0040,A123) replace
(0040,A124) replace
(0040,A730) remove
(0040,DB0C) replace
(0040,DB0D) replace
(0070,0084) empty
(0070,0086) remove
(0070,031A) replace
(0088,0140) replace
(0088,0200) remove
(0088,0904) remove
(0088,0906) remove
(0088,0910) remove
(0088,0912) remove
(0400,0100) remove
(0400,0402) remove
(0400,0403) remove
(0400,0404) remove
(0400,0550) remove
(0400,0561) remove
(2030,0020) remove
(3006,0024) replace
(3006,00C2) replace
(300A,0013) replace
(300E,0008) remove
(4000,0010) remove
(4000,4000) remove
(4008,0042) remove
(4008,0102) remove
(4008,010A) remove
(4008,010B) remove
(4008,010C) remove
(4008,0111) remove
(4008,0114) remove
(4008,0115) remove
(4008,0118) remove
(4008,0119) remove
(4008,011A) remove
(4008,0202) remove
(4008,0300) remove
(4008,4000) remove
(50xx,xxxx) remove
(60xx,3000) remove
(60xx,4000) remove
(FFFA,FFFA) remove
(FFFC,FFFC) remove
private remove
)";

// Written by deidentify into the element that sits beside the "YES" mark.
const char kDeidentificationMethod[] = "Tarnwick PHI profile";

// deidentify, TWKDCM_ExtractPHIrecords and TWKDCM_SaveCurrentPHIprofile hold this lock shared
// while they read the profile. Replacing the profile takes it exclusively, so no pass ever sees a
// profile that is half assigned.
std::shared_mutex g_profileMutex;
std::mutex g_uidMutex;
// Maps each original UID to its replacement for as long as the process runs. The same UID,
// wherever it appears and in whatever file, therefore always gets the same new UID, and references
// between elements and files still agree. forgetReplacedUids clears the map.
std::map<std::string, std::string> g_replacedUids;

// Returns an empty string when the text holds only blanks, tabs or line breaks.
std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Four hexadecimal digits or 'x' into a value and a mask.
bool parseTagHalf(const std::string& text, uint16_t& value, uint16_t& mask, int& wildcards) {
  // Each half must be exactly four characters; "(8,10)" or "(00080,0010)" is rejected.
  if (text.size() != 4) return false;
  value = mask = 0;
  for (char c : text) {
    // Each character shifts the value and the mask by one nibble. An 'x' leaves both new nibbles
    // zero and adds to wildcards, so "50xx" gives value 0x5000, mask 0xFF00 and two wildcards.
    // isxdigit lets digits of either case through.
    value = uint16_t(value << 4);
    mask = uint16_t(mask << 4);
    if (c == 'x' || c == 'X') {
      ++wildcards;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    value = uint16_t(value | std::stoi(std::string(1, c), nullptr, 16));
    mask = uint16_t(mask | 0xF);
  }
  return true;
}

// Resets the profile first. On the first bad line it returns false with that line's number and
// trimmed text; anything parsed before it stays in profile. Lines are numbered from 1, with blank
// and comment lines counted. Empty input succeeds with no rules and removePrivate true.
bool parseProfile(std::istream& in, PhiProfile& profile, int& badLine, std::string& badText) {
  profile = PhiProfile();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Strips a three-byte prefix from the first line only, and only when all three bytes are
    // present.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const std::string text = trim(line);
    // A line is a comment only when '#' is its first non-blank character. A '#' later on a replace
    // line becomes part of the value.
    if (text.empty() || text[0] == '#') continue;
    std::istringstream words(text);
    std::string first, action;
    // The action is read case-insensitively. The tag must be one word, so "( 0008,0080)" fails.
    words >> first >> action;
    action = lower(action);
    std::string rest;
    // The rest of the line, inner spaces included, becomes the replace value. For example,
    // "(0008,0080) replace Main Site" stores "Main Site".
    std::getline(words, rest);
    rest = trim(rest);
    auto fail = [&] {
      badLine = number;
      badText = text;
      return false;
    };
    // "private" is matched in any case and must be followed by exactly remove or keep. When the
    // profile has several such lines, the last one wins.
    if (lower(first) == "private") {
      if (!rest.empty() || (action != "remove" && action != "keep")) return fail();
      profile.removePrivate = action == "remove";
      continue;
    }
    PhiRule rule;
    // The tag must be exactly "(gggg,eeee)", eleven characters with no spaces. Both halves add to
    // the same wildcards count.
    if (first.size() != 11 || first[0] != '(' || first[5] != ',' || first[10] != ')' ||
        !parseTagHalf(first.substr(1, 4), rule.group, rule.groupMask, rule.wildcards) ||
        !parseTagHalf(first.substr(6, 4), rule.element, rule.elementMask, rule.wildcards))
      return fail();
    if (action == "remove") rule.action = PhiAction::Remove;
    else if (action == "empty") rule.action = PhiAction::Empty;
    else if (action == "replace") rule.action = PhiAction::Replace;
    else if (action == "keep") rule.action = PhiAction::Keep;
    else return fail();
    // Only replace may carry text after the action; "(0010,0010) empty x" is a bad line.
    if (!rest.empty()) {
      if (rule.action != PhiAction::Replace) return fail();
      rule.value = rest;
      rule.hasValue = true;
    }
    // Duplicate tags are kept. ruleFor picks the later of two rules with equal wildcard counts, so
    // a later line overrides an earlier one for the same tag.
    profile.rules.push_back(rule);
  }
  return true;
}

// The line number and text of an error are discarded here; whatever the built-in text yields
// becomes the default.
PhiProfile defaultProfile() {
  std::istringstream in(kDefaultProfile);
  PhiProfile profile;
  int line = 0;
  std::string text;
  parseProfile(in, profile, line, text);
  return profile;
}

PhiProfile& currentProfile() {
  // Built from the default text on first use. Every reader and writer below holds g_profileMutex
  // while touching it.
  static PhiProfile profile = defaultProfile();
  return profile;
}

// Writes a rule in the form parseProfile reads. A zero mask nibble prints as 'x' and the others as
// uppercase hex, so group 0x5000 with mask 0xFF00 prints "50xx". Saved profiles therefore load
// back with the same rules.
std::string formatRule(const PhiRule& rule) {
  auto half = [](uint16_t value, uint16_t mask) {
    std::string text;
    for (int shift = 12; shift >= 0; shift -= 4) {
      if (((mask >> shift) & 0xF) == 0) {
        text += 'x';
      } else {
        text += "0123456789ABCDEF"[(value >> shift) & 0xF];
      }
    }
    return text;
  };
  // Indexed by the enum value, so this order must follow the order of PhiAction.
  static const char* const names[] = {"remove", "empty", "replace", "keep"};
  std::string text = "(" + half(rule.group, rule.groupMask) + "," + half(rule.element, rule.elementMask) + ") " +
                     names[int(rule.action)];
  if (rule.hasValue) text += " " + rule.value;
  return text;
}

// The rule for a tag: the one with the fewest wildcards, the later one among equals; null when none.
const PhiRule* ruleFor(const PhiProfile& profile, uint32_t tag) {
  // Scans every rule for each element. For example, with "(50xx,xxxx) remove" and a later
  // "(5000,0010) keep", tag (5000,0010) matches both; 6 wildcards against 0 chooses keep.
  const PhiRule* best = nullptr;
  for (const PhiRule& rule : profile.rules)
    if (rule.matches(tag) && (!best || rule.wildcards <= best->wildcards)) best = &rule;
  return best;
}

// An odd group marks private elements, except element 0000 of that group.
bool isPrivate(uint32_t tag) { return (TWKDCM_TagGroup(tag) & 1) != 0 && TWKDCM_TagElement(tag) != 0; }

// The lock is held while a new UID is made, so two threads meeting the same UID cannot give it two
// different replacements.
std::string replacedUid(const std::string& uid) {
  std::lock_guard<std::mutex> lock(g_uidMutex);
  auto found = g_replacedUids.find(uid);
  if (found != g_replacedUids.end()) return found->second;
  const std::string fresh = newUid();
  g_replacedUids.emplace(uid, fresh);
  return fresh;
}

// What replace writes into an element of this VR when the profile gives no value; empty: clear it.
std::string neutralValue(DcmEVR vr) {
  switch (vr) {
    case EVR_PN: case EVR_LO: case EVR_SH: case EVR_LT: case EVR_ST: case EVR_UT: case EVR_UC: case EVR_AE:
    case EVR_CS:
      return "ANONYMOUS";
    case EVR_DA: return "19000101";
    case EVR_TM: return "000000";
    case EVR_DT: return "19000101000000";
    case EVR_AS: return "000Y";
    case EVR_DS: case EVR_IS: case EVR_US: case EVR_SS: case EVR_UL: case EVR_SL: case EVR_FL: case EVR_FD:
      return "0";
    default: return "";
  }
}

// The replacement of each UID of a multi-valued UI text.
std::string replaceUids(const std::string& text) {
  // Splits on backslashes, trims each UID and keeps empty slots empty. For example, "1.2\3.4"
  // becomes "A\B", where A and B are the mapped replacements. A separator goes before every value
  // except the first: for "\1.2", the empty first slot adds nothing, then start = 1 adds '\' and
  // the replacement of "1.2".
  std::string result;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('\\', start);
    std::string uid = trim(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (!result.empty() || start) result += '\\';
    if (!uid.empty()) result += replacedUid(uid);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return result;
}

// Takes the marked elements out of the item in one pass. The toolkit finds an element to remove by
// walking the item's list from its start: removed one by one, the private elements of a header of a
// million took the square of their number. Here every element leaves from the front of the list
// (found at once), the kept ones go back in their order (appended at once) and the others are deleted.
void removeElements(DcmItem* item, const std::vector<DcmElement*>& elements, const std::vector<bool>& removed) {
  // Every element is detached, kept ones included; all owns them until they are deleted or
  // inserted back.
  std::vector<DcmElement*> all;
  all.reserve(elements.size());
  while (item->card() > 0) {
    const unsigned long front = 0;
    DcmElement* first = item->remove(front);
    if (!first) break;
    all.push_back(first);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    // The list held the elements in the order elementsOf gave them.
    const bool drop = i < removed.size() && all[i] == elements[i] && removed[i];
    if (drop) delete all[i];
    else item->insert(all[i], false, false);
  }
}

// Decides every element first and removes only at the end, so the indexes in removed stay valid
// throughout. root supplies the character set for nested items as well as the top level. The
// function recurses only into sequences that have no rule.
void applyProfile(const PhiProfile& profile, DcmItem* item, DcmItem* root) {
  if (!item) return;
  const std::vector<DcmElement*> elements = elementsOf(item);
  std::vector<bool> removed(elements.size(), false);
  bool anyRemoved = false;
  auto remove = [&](size_t i) { removed[i] = anyRemoved = true; };
  for (size_t i = 0; i < elements.size(); ++i) {
    DcmElement* element = elements[i];
    const uint32_t tag = tagOf(element->getTag());
    const DcmEVR vr = element->getTag().getEVR();
    const PhiRule* rule = ruleFor(profile, tag);
    const bool exact = rule && rule->wildcards == 0;
    // Only an exact rule overrides the private setting. A private element that matches just a
    // wildcard rule, or no rule, is removed or kept whole as removePrivate says, and its items are
    // not visited.
    if (isPrivate(tag) && !exact) {
      if (profile.removePrivate) remove(i);
      continue;
    }
    if (!rule) {
      if (vr == EVR_SQ)
        for (DcmItem* inner : itemsOf(static_cast<DcmSequenceOfItems*>(element))) applyProfile(profile, inner, root);
      continue;
    }
    switch (rule->action) {
      case PhiAction::Keep:
        break;
      case PhiAction::Remove:
        remove(i);
        break;
      case PhiAction::Empty:
        // Unlike Remove, the element stays in the item, now with no value.
        element->clear();
        break;
      case PhiAction::Replace: {
        std::string value;
        // Every UID is replaced through the shared map, and any text given in the profile is
        // ignored. An element whose text cannot be read is left unchanged.
        if (vr == EVR_UI) {
          std::string old;
          if (!elementString(element, old)) break;  // nothing to replace
          value = replaceUids(old);
        } else if (rule->hasValue) {
          // Profile text is UTF-8. It is converted to code page 1252 unless the data set declares
          // UTF-8.
          value = isUtf8(root) ? rule->value : twk::toCodePage1252(twk::fromUtf8(rule->value));
        } else {
          value = neutralValue(vr);
        }
        // A replaced sequence loses its items. An empty value or a value the VR rejects clears the
        // element instead of writing it.
        if (vr == EVR_SQ || value.empty() || element->putString(value.c_str()).bad()) element->clear();
        break;
      }
    }
  }
  if (anyRemoved) removeElements(item, elements, removed);
}

// Gives "(GGGG,EEEE) Name : value", with the dictionary name or "Unknown". The value is decoded
// with the character set of root.
CString recordText(DcmElement* element, DcmItem* root, const std::string& value) {
  const uint32_t tag = tagOf(element->getTag());
  CString text;
  text.Format(L"(%04X,%04X) ", TWKDCM_TagGroup(tag), TWKDCM_TagElement(tag));
  DcmTag dictionaryTag = element->getTag();
  const char* name = dictionaryTag.getTagName();
  text += CString(name ? name : "Unknown");
  text += L" : ";
  text += decodeText(root, value);
  return text;
}

// The records found are gathered here and join the caller's array in one step at the end.
void collectRecords(const PhiProfile& profile, DcmItem* item, DcmItem* root, bool deidentified,
                    std::vector<CString>& records, int64_t& privateCount) {
  if (!item) return;
  for (DcmElement* element : elementsOf(item)) {
    const uint32_t tag = tagOf(element->getTag());
    const DcmEVR vr = element->getTag().getEVR();
    const PhiRule* rule = ruleFor(profile, tag);
    const bool exact = rule && rule->wildcards == 0;
    if (isPrivate(tag) && !exact) {
      if (profile.removePrivate) ++privateCount;
      continue;
    }
    auto* sequence = vr == EVR_SQ ? static_cast<DcmSequenceOfItems*>(element) : nullptr;
    if (!rule) {
      if (sequence)
        for (DcmItem* inner : itemsOf(sequence)) collectRecords(profile, inner, root, deidentified, records, privateCount);
      continue;
    }
    // Kept elements, and any sequence a keep rule matches, are neither reported nor entered.
    if (rule->action == PhiAction::Keep) continue;
    // A sequence with a rule is reported once, by its item count, as "3 item(s)" for three items.
    // An empty one is not reported.
    if (sequence) {
      if (sequence->card() > 0)
        records.push_back(recordText(element, root, std::to_string(sequence->card()) + " item(s)"));
      continue;
    }
    std::string value;
    if (!elementString(element, value)) continue;  // an empty element holds nothing
    // Values that already hold what replace would write are skipped; a DA element reading
    // "19000101" under a rule with no text is not reported. UIDs cannot be compared this way, so
    // in a header already marked as de-identified they count as replaced.
    if (rule->action == PhiAction::Replace) {
      if (vr == EVR_UI && deidentified) continue;
      if (vr != EVR_UI && value == (rule->hasValue ? rule->value : neutralValue(vr))) continue;
    }
    records.push_back(recordText(element, root, value));
  }
}

// True only when the value trimmed is exactly "YES", the text deidentify writes into this element.
bool markedDeidentified(DcmDataset* data) {
  std::string mark;
  return elementString(findElement(data, TWKDCM_TAG(0x0012, 0x0062)), mark) && trim(mark) == "YES";
}

// The shared lock covers the whole pass, so both headers see one profile. The data set is the root
// for the meta header's character set as well. The mark is written after the rules have run, so a
// rule for its tag cannot take it out again.
void deidentify(DcmFileFormat& file) {
  std::shared_lock<std::shared_mutex> lock(g_profileMutex);
  const PhiProfile& profile = currentProfile();
  DcmDataset* data = file.getDataset();
  applyProfile(profile, file.getMetaInfo(), data);
  applyProfile(profile, data, data);
  data->putAndInsertString(DcmTagKey(0x0012, 0x0062), "YES");
  data->putAndInsertString(DcmTagKey(0x0012, 0x0063), kDeidentificationMethod);
}

}  // namespace

namespace twk::dicom {

// After this, a UID met before receives a different new UID.
void forgetReplacedUids() {
  std::lock_guard<std::mutex> lock(g_uidMutex);
  g_replacedUids.clear();
}

// Takes the lock exclusively so that no pass reads the profile while it is being assigned.
void resetPhiProfile() {
  std::unique_lock<std::shared_mutex> lock(g_profileMutex);
  currentProfile() = defaultProfile();
}

}  // namespace twk::dicom

bool TWKDCM_SetPHItags(const wchar_t* profilePath) {
  const std::string native = twk::pathToNative(profilePath);
  std::error_code error;
  // When the file is missing or not a regular file, the profile returns to the default and no
  // message is reported.
  if (!profilePath || !std::filesystem::is_regular_file(native, error)) {
    resetPhiProfile();
    return false;
  }
  std::ifstream in(native, std::ios::binary);
  PhiProfile profile;
  int badLine = 0;
  std::string badText;
  // Parsing goes into a local profile before the lock is taken. A bad file therefore never reaches
  // the current profile, and readers are not blocked while the file is read.
  if (!in || !parseProfile(in, profile, badLine, badText)) {
    resetPhiProfile();
    CString message;
    // badLine is set only by a parse error. A zero means the stream could not be opened.
    if (badLine > 0)
      message.Format(L"Invalid line %d in %s : %s", badLine, profilePath, CString::fromUtf8(badText).GetString());
    else
      message.Format(L"Unable to read %s", profilePath);
    reportError("TWKDCM_SetPHItags", message);
    return false;
  }
  std::unique_lock<std::shared_mutex> lock(g_profileMutex);
  // Replaces the whole profile; no rules from the previous one survive.
  currentProfile() = std::move(profile);
  return true;
}

// Builds the text under the shared lock and writes it after the lock is released. The file is
// written beside the target under a name made unique by the process id, then renamed over the
// target. If the write fails, the temporary file is removed and the target is not touched.
bool TWKDCM_SaveCurrentPHIprofile(const wchar_t* path) {
  if (!path) return false;
  std::string text;
  {
    std::shared_lock<std::shared_mutex> lock(g_profileMutex);
    const PhiProfile& profile = currentProfile();
    text = "# Tarnwick PHI profile: one rule a line, \"(gggg,eeee) action [value]\".\n"
           "# Actions: remove, empty, replace, keep. 'x' stands for any hexadecimal digit.\n"
           "# \"private remove\" or \"private keep\" decides the private elements (odd groups).\n";
    // Rules are written in their stored order, so a reload keeps which of two equal rules comes
    // later.
    for (const PhiRule& rule : profile.rules) text += formatRule(rule) + "\n";
    text += profile.removePrivate ? "private remove\n" : "private keep\n";
  }
  const std::string native = twk::pathToNative(path);
  const std::string temporary = native + ".twktmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::error_code error;
      std::filesystem::remove(temporary, error);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, native, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

// Appends to the caller's array; a null *records starts a new array with *count reset to 0. The
// array grows once by the number of records found, and each entry is a new CString the caller
// owns. If nothing is found, the call returns true and leaves the array untouched.
bool TWKDCM_ExtractPHIrecords(const DCMFF* header, CString*** records, int64_t* count) {
  DcmDataset* data = dataset(header);
  if (!data || !records || !count) return false;
  if (!*records) *count = 0;
  std::shared_lock<std::shared_mutex> lock(g_profileMutex);
  const PhiProfile& profile = currentProfile();
  int64_t privateCount = 0;
  std::vector<CString> found;
  collectRecords(profile, data, data, markedDeidentified(data), found, privateCount);
  // Private elements that would be removed appear as one final record giving their number.
  if (privateCount > 0) {
    CString text;
    text.Format(L"(private) Private elements : %I64d", privateCount);
    found.push_back(text);
  }
  if (found.empty()) return true;
  CString** grown = *records;
  // If the array cannot grow, the call returns false with *records and *count unchanged and the
  // records found are lost.
  if (!pf_realloc(&grown, (*count + int64_t(found.size())) * int64_t(sizeof(CString*)))) return false;
  *records = grown;
  for (CString& text : found) (*records)[(*count)++] = new CString(std::move(text));
  return true;
}

bool TWKDCM_DeidentifyFF(DCMFF* header) {
  if (!header) return false;
  // Changes the header in memory only; nothing is written to disk.
  deidentify(header->file);
  return true;
}

bool TWKDCM_DeidentifyFile(const wchar_t* sourcePath, const wchar_t* targetPath, const char* pseudonym) {
  if (!sourcePath) return false;
  DcmFileFormat file;
  std::string reason;
  if (!loadWholeFile(sourcePath, file, &reason)) {
    reportError("TWKDCM_DeidentifyFile", CString(L"Cannot read ") + sourcePath + L" : " + CString(reason.c_str()));
    return false;
  }
  deidentify(file);
  // Writes the pseudonym only into elements that are missing or blank after deidentify. The
  // default profile empties both (0010,0020) and (0010,0010), so they receive it. Elements that a
  // custom profile kept with a value stay as they are.
  if (pseudonym && *pseudonym) {
    DcmDataset* data = file.getDataset();
    for (const DcmTagKey& key : {DcmTagKey(0x0010, 0x0020), DcmTagKey(0x0010, 0x0010)}) {
      std::string value;
      if (!elementString(findElement(data, TWKDCM_TAG(key.getGroup(), key.getElement())), value) || trim(value).empty())
        data->putAndInsertString(key, pseudonym);
    }
  }
  // With no target, or an empty one, the source file is overwritten.
  const wchar_t* target = targetPath && *targetPath ? targetPath : sourcePath;
  // EWM_createNewMeta has DCMTK build a fresh meta header for the written file.
  if (!saveFileSafely(file, twk::pathToNative(target), EXS_Unknown, EWM_createNewMeta, &reason)) {
    reportError("TWKDCM_DeidentifyFile", CString(L"Cannot write ") + target + L" : " + CString(reason.c_str()));
    return false;
  }
  return true;
}

#pragma once
// The object loaders of every document version and the steps the document readers share.
// Internal to the document file code (app/files).

#include <cstdio>

#include "CString.h"

class CDrawDoc;
class CDrawObj;

namespace twk::files {

class StoredHeaderRecords;

// Which version's layouts a load follows: 17 the current one, 2 and 3 stand for 2.0 and 3.0. The
// records of the stored headers read so far in this load (null: none kept) let layers that store
// the same header blocks take copies instead of reading them again. The path names the file in the
// messages of a refusal (null where none is known).
struct ReadContext {
  int version = 17;
  bool showProgress = false;
  StoredHeaderRecords* headers = nullptr;
  const wchar_t* path = nullptr;
};

// The object factory of the version: the tags the version knows, each by its loader.
CDrawObj* loadObject(CDrawDoc* doc, FILE* fp, const ReadContext& context);

// The object count and the objects, each appended to the document (bounds, owner, modified flag).
// False at the first object that does not load; the objects read so far stay in the document.
bool readObjects(CDrawDoc* doc, FILE* fp, const ReadContext& context);
// Gives every top-level vector-ROI set the volume set stored at its owner position, or none.
void resolveVectorRoiOwners(CDrawDoc* doc);
// Forgets the owner positions of a load that ended.
void dropPendingOwners(CDrawDoc* doc);

// The background colour is never taken from a file: the option wins.
bool readBackgroundColour(CDrawDoc* doc, FILE* fp);
// The dynamic-experiment block with the loader of the version: checked, kept by the document as
// the block its file receives, and taken into the application's host when the option asks for it
// (KineticSetup.h: an open of the user's may ask first).
bool readDynExp(CDrawDoc* doc, FILE* fp, int version, const wchar_t* path);

// The readers of the older versions; each returns false on failure after its own messages. The
// stream stays open.
bool loadOldDocument(CDrawDoc* doc, FILE* fp, int version, const wchar_t* path, bool showProgress);

}  // namespace twk::files

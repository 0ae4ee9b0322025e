#pragma once
// The state of the open documents before a command runs, to put back what a command that stopped
// half-way (an allocation that failed inside it) left behind: the documents it opened are closed,
// the objects and layers it added are removed, the voxel changes it recorded for undo are undone
// and their records dropped, and the layers' order, the active layers, the selections and the
// modified flags are as they were. Voxels changed without an undo record, and layers or objects
// the command deleted, cannot be put back.

#include <vector>

class CDrawDoc;
class CDrawObj;
class CDrawSet;

class TW_DOCUMENTS_CHECKPOINT {
 public:
  // Takes the state of every open document.
  TW_DOCUMENTS_CHECKPOINT();
  void Restore();

 private:
  struct SET_STATE {
    CDrawSet* set = nullptr;
    std::vector<CDrawObj*> entries;
    int active = 0;
  };
  struct DOCUMENT_STATE {
    CDrawDoc* doc = nullptr;
    bool modified = false;
    int undoCurrent = 0;
    std::vector<CDrawObj*> objects;
    std::vector<CDrawObj*> selection;
    std::vector<SET_STATE> sets;
  };
  std::vector<DOCUMENT_STATE> documents_;
};

#pragma once
// Whether a run reads the voxels of the documents' image layers. The state of NaN and infinite real
// voxels is given only to the rows whose run on the state of real-valued volumes read such voxels:
// a row that never reads them (a view, a setting, a folder job on its folders) runs there as it runs
// on the real-valued state, and what it would be judged on is judged there.
//
// How it sees a read: while the state is built, every block of a page or more that the binary's
// allocator gives is page-aligned and of whole pages (the frames' voxels among them). Before the
// row's action, the voxels of every image layer (not ROIs) of the open documents, and the undo
// snapshots the documents hold, are moved onto pages of a memory file of their own at the same
// address, and the pages are taken out of the process's page table (their content stays in the
// file). Any touch of such a page by any thread, and the kernel's own (a write() from the voxels, a
// file saved), maps it again, which /proc/self/pagemap tells. A layer whose voxels are not such a
// block (made before the state was built) cannot be watched and counts as read. A block freed during
// the run is looked at as it is freed (a layer deleted, a document closed) and not afterwards: the
// heap's own records in it are no reading.
//
// What the views read while a Paint event is dispatched is not the row's reading: the pages are
// looked at as a paint begins and taken out again as it ends (a row that only moves the view reads
// nothing of its own). The program's long work reports progress, and so paints, from the thread that
// works, after it read; another thread's first read during a paint is the one read left unseen.

#include <cstddef>
#include <vector>

class CDrawDoc;

namespace twk::sweep {

// The allocator's side (the binary's malloc and calloc): whether a block of `bytes` is to be
// page-aligned and of whole pages, and the block so given.
bool AligningBlock(size_t bytes);
void NoteAlignedBlock(void* block, size_t bytes);
// The binary's free and realloc, before the block goes back to the heap: a watched block is looked
// at now and watched no more (the heap writes its own records into a freed block's first bytes); a
// realloc that keeps its content reads it.
void FreeingBlock(void* block, bool keptContent);

class VOXEL_READS {
 public:
  // Blocks of a page or more allocated while on are aligned; turning it on forgets the blocks noted
  // before.
  void AlignBlocks(bool on);
  // Watches the image layers' voxels of the documents, and their undo snapshots, from now on.
  void Watch(const std::vector<CDrawDoc*>& docs);
  bool Watching() const { return watching_; }
  // A Paint event's dispatch (nested ones counted once).
  void PaintBegins();
  void PaintEnds();
  // Whether the watched voxels were read or written since Watch, outside painting (or a layer could
  // not be watched).
  bool Read();
  // Ends the watch: the pages go back to the process's own memory.
  void Stop();

 private:
  friend void FreeingBlock(void* block, bool keptContent);
  struct RANGE {
    char* at;
    size_t bytes;
    bool freed;
  };
  bool present() const;
  void drop() const;
  std::vector<RANGE> ranges_;
  bool watching_ = false;
  bool unwatched_ = false;  // a layer whose voxels could not be watched
  bool read_ = false;
  int painting_ = 0;
};

VOXEL_READS& VoxelReads();

}  // namespace twk::sweep

#pragma once
// Layers from Matlab files: MAT v4 and v5 read here after their layout was checked against the
// file (sizes no file holds, data cut short and compressed variables declaring more than their
// bytes give are refused before anything is allocated; of the compressed variables only the array
// that is read is inflated whole, so a damaged one that is not read goes unnoticed), MAT v7.3 (HDF5) read with libmatio in a reader program of its own
// (Mat73Child.h), whose crash or limit on a damaged file refuses the file and leaves this process
// as it was.
//
// Axis mapping: a Matlab array A of size [n1 n2 n3 n4] becomes a frame of width n1, height n2,
// depth n3 and n4 time points with voxel (x, y, z, t) = A(x+1, y+1, z+1, t+1). Matlab stores arrays
// column-major, so this is the file's own element order (x fastest) and nothing is transposed;
// numpy arrays saved by scipy.io.savemat keep their indices: a[x, y, z] is voxel (x, y, z).
// Two-dimensional arrays are one slice.

#include "CString.h"
#include "TwkTypes.h"

// The first real numeric array of 2 to 4 dimensions in the file (with dims: the first whose
// width, height and depth equal dims'; its time points are free) as a new 64-bit real frame; the
// variable's name goes to *name when given. Null with "Unable to open <path>", or "No array of
// <w> x <h> x <d> voxels is found in <path>" when nothing fits, "Damaged or truncated file <path> :
// <cause>" or "Variable "<name>" of <path> declares <n> elements, ..." when the file cannot hold
// what it declares (for a v7.3 file whose reading crashed or ran out of its limits, the cause says
// so); "Unable to open <path> : the reader of MAT v7.3 files (<program>) cannot be started" when
// the reader program is not beside the running one. With show, Esc stops the reading of a v7.3
// file: null without a message.
FRAME* VA_LoadMatlabFileLayer(const wchar_t* path, const DIM3D* dims, CString* name, bool show);

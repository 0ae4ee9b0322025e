#pragma once
// The pipeline run of ItkImageViews.h for filters that report progress only as their work units
// finish (B-spline fields): the work is cut into chunksPerThread units per thread, so that the bar
// moves while they run. Only for filters whose result does not depend on the cut (each voxel
// computed on its own). Includes ITK: for core .cpp files only.

#include <itkProcessObject.h>

namespace twk::itkv {

bool updateInChunks(itk::ProcessObject* filter, const wchar_t* name, bool show, int progressFrom, int progressTo,
                    int chunksPerThread);

}  // namespace twk::itkv

#pragma once
// The non-uniformity commands: how well the two marked ROI layers separate on the signal operand
// (CJV, blob contrast, the misclassification of the best threshold), on one set or averaged over
// all open documents, and the explorers that run a bias-field correction over a grid of settings
// on every open document and tabulate those measures.

class CDrawDoc;
class CDrawSet;

namespace twk::filterops {

// The blob CJV, the voxel CJV and the misclassification of the optimal threshold of the set's two
// marked ROI layers on its 3D signal operand (any output may be null). False, with a message, when
// an operand is missing or the measures are undefined (an empty ROI, ROIs of equal means).
bool MeasureNU(CDrawSet& set, double* blobCJV, double* voxelCJV, double* misclassification);

// The blob statistics, matched blob contrast, CJV and optimal separation of the two marked ROI
// layers (swapped when the first is the brighter on average), copied to the clipboard and shown.
bool MeasureBlobContrastTwoLayers(CDrawSet& set);

// MeasureNU on the active set of every open document, averaged, copied to the clipboard and shown.
// A document that cannot be measured is named and ends the command without a report.
bool MeasureNUAllDocuments();

// The explorer of every open document: mode 0 N4 (its dialog first; OK keeps the settings), mode 1
// BiCal (not offered yet: a message), any other mode the worker straight away.
bool TW_NUExplorer(int mode);
// The explorer's worker over the documents (rois marked ROI layers in each): the per-document
// results in one table in the text viewer and the clipboard. Esc shows the rows finished so far,
// marked incomplete, and gives false.
bool TW_NUExplorerWorker(int mode, int rois, CDrawDoc* const* docs, int count);

}  // namespace twk::filterops

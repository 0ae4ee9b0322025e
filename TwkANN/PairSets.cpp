// Training and test sets from the image and mask pairs that the preparation exports write.
#include <memory>
#include <optional>
#include <vector>

#include "AnnLib.h"
#include "volume/Vol.h"
#include "io/ImageFiles.h"
#include "volume/VolumeBox.h"

// Each set owns its images and labels arrays once SetBuilder::hand has filled them; both are
// released here over count entries.
ANN_SampleSet::~ANN_SampleSet() {
  pf_free_parr(&images, count);
  pf_free_parr(&labels, count);
}

// With fewer than five pairs only the last pair is tested; with five or more every fifth is. For
// example, 3 pairs make position 2 the test pair, and 12 pairs make positions 4 and 9 test pairs
// with ten left for training. forEachPair demands two pairs, so a full run always puts at least
// one pair into the test set.
bool ANN_IsTestPair(int position, int pairs) { return pairs < 5 ? position == pairs - 1 : position % 5 == 4; }

namespace {

// Samples under construction for both sets; handed over at the end, freed on failure.
struct SetBuilder {
  // Index 0 holds the training set and index 1 the test set, chosen by the bool passed to add;
  // images and labels always grow together, so entry k of one pairs with entry k of the other.
  std::vector<void*> images[2], labels[2];
  // Frees only what hand has not taken over, since hand clears the vectors of each set it fills.
  ~SetBuilder() {
    for (int s = 0; s < 2; ++s)
      for (auto* list : {&images[s], &labels[s]})
        for (void* p : *list) pf_free(&p);
  }
  // Both pointers are pushed even when one is null, so that when one allocation fails the other is
  // still freed by the destructor. The caller checks the result before writing into either buffer.
  bool add(bool test, void* image, void* label) {
    images[test].push_back(image);
    labels[test].push_back(label);
    return image && label;
  }
  // The pointer arrays are made here and the sample pointers moved into them. If set 1 fails after
  // set 0 was handed over, train keeps its samples and the builder frees the rest.
  bool hand(ANN_SampleSet* train, ANN_SampleSet* test) {
    ANN_SampleSet* out[2] = {train, test};
    for (int s = 0; s < 2; ++s) {
      const int64_t n = int64_t(images[s].size());
      // At least one slot is allocated, so an empty set still gets arrays, with count 0.
      out[s]->images = static_cast<void**>(pf_malloc(std::max<int64_t>(n, 1) * int64_t(sizeof(void*))));
      out[s]->labels = static_cast<void**>(pf_malloc(std::max<int64_t>(n, 1) * int64_t(sizeof(void*))));
      if (!out[s]->images || !out[s]->labels) {
        pf_free(&out[s]->images), pf_free(&out[s]->labels);
        return false;
      }
      std::copy(images[s].begin(), images[s].end(), out[s]->images);
      std::copy(labels[s].begin(), labels[s].end(), out[s]->labels);
      out[s]->count = n;
      // Once cleared, the destructor no longer frees samples that the set now owns.
      images[s].clear(), labels[s].clear();
    }
    return true;
  }
};

// Pairs of the folder, two at least, loaded one at a time.
template <class Visit>
bool forEachPair(const wchar_t* name, const wchar_t* folder, bool show, Visit&& visit) {
  // Pairs are listed first, then loaded one at a time; any failure, including a false from visit,
  // stops the walk at once.
  std::vector<VA_CASEPAIR> pairs;
  if (!VA_ListTrainingPairs(folder, &pairs, show)) return false;
  if (pairs.size() < 2) {
    ANN_NamedMessage(name, L"At least two image and mask pairs are required");
    return false;
  }
  for (size_t p = 0; p < pairs.size(); ++p) {
    std::unique_ptr<CVol> image(VA_RAW_LoadVolume(pairs[p].image, nullptr, nullptr, nullptr, show));
    if (!image) return false;
    std::unique_ptr<CVol> mask(VA_RAW_LoadVolume(pairs[p].mask, nullptr, nullptr, nullptr, show));
    if (!mask) return false;
    // The mask must match the image and hold one time point; the image may hold several, and the
    // slice loader turns them into channels.
    if (!image->IsEqualDim(mask.get()) || mask->T() != 1) {
      ANN_NamedMessage(name, FmtStr(L"Incompatible dimensions : %s : %s", pairs[p].image.GetString(), pairs[p].mask.GetString()));
      return false;
    }
    // visit gets the volumes by reference and may move them out to keep them past this iteration.
    if (!visit(image, mask, pairs[p], ANN_IsTestPair(int(p), int(pairs.size())))) return false;
  }
  return true;
}

// Every pair of a set has the size of the first: width, height and time points, and depth when asked.
bool sameSize(const wchar_t* name, const VA_CASEPAIR& pair, const DIM3D& d, std::optional<DIM3D>& first, bool depth) {
  // The first pair that reaches here sets the reference size. The slice loader passes depth false,
  // because each slice is its own sample and volumes of differing depth can mix.
  if (!first) first = d;
  if (d.w == first->w && d.h == first->h && d.t == first->t && (!depth || d.d == first->d)) return true;
  ANN_NamedMessage(name, FmtStr(L"Incompatible dimensions : %s", pair.image.GetString()));
  return false;
}

}  // namespace

// Each depth slice of each pair becomes one sample with (2*slabR+1)*t channels; slabR 1 with 2
// time points gives 6. The dims reported are w, h, 1 and t.
bool ANN_LoadSlicePairs(const wchar_t* name, const wchar_t* folder, int slabR, int normMethod, double lo, double hi,
                        int numClasses, ANN_SampleSet* train, ANN_SampleSet* test, DIM3D* dims, int* channels, bool show,
                        const ANN_Expansion* expansion) {
  SetBuilder builder;
  std::optional<DIM3D> first;
  // Every slice of one image and mask pair as samples of the training or the test set.
  auto addSlices = [&](const FRAME* imageFrame, const FRAME* maskFrame, const CString& maskName, bool isTest) {
    const DIM3D d = imageFrame->dim;
    twk::PfHolder<double> voxels(VA_VolGetNormalized(imageFrame, normMethod, lo, hi));
    twk::PfHolder<uint32_t> classes(static_cast<uint32_t*>(VA_VolGetAll(maskFrame, 0, 32, 1)));
    if (!voxels || !classes) {
      ANN_NamedMessage(name, L"Not enough memory");
      return false;
    }
    const int64_t plane = int64_t(d.w) * d.h;
    // Every mask voxel is checked before any sample of the pair is made, so a bad mask adds
    // nothing to the builder.
    for (int64_t i = 0; i < plane * d.d; ++i)
      if (classes[i] >= uint32_t(numClasses)) {
        ANN_NamedMessage(name, FmtStr(L"Label value %u outside the %d classes : %s", classes[i], numClasses,
                                      maskName.GetString()));
        return false;
      }
    // For example, slabR 2 with one time point gives 5 channels, the slice and two neighbours on
    // each side.
    const int c = (2 * slabR + 1) * d.t;
    // The slabs of all d slices are built at once: plane*c*d floats.
    std::vector<float> slabs(size_t(plane * c * d.d));
    VA_FillSlabs(voxels.get(), d, slabR, true, slabs.data());
    for (int z = 0; z < d.d; ++z) {
      // The factor 4 is the size of a float, matching the copy from slabs below.
      auto* img = static_cast<float*>(pf_malloc(plane * c * 4));
      auto* lbl = static_cast<uint8_t*>(pf_malloc(plane));
      // Adding comes before the null check, so a half-failed allocation is still freed by the
      // builder.
      if (!builder.add(isTest, img, lbl)) {
        ANN_NamedMessage(name, L"Not enough memory");
        return false;
      }
      // Slice z takes its own block of plane*c floats from the slab buffer.
      std::copy(slabs.begin() + z * plane * c, slabs.begin() + (z + 1) * plane * c, img);
      for (int64_t i = 0; i < plane; ++i) lbl[i] = uint8_t(classes[z * plane + i]);
    }
    return true;
  };
  // With an expansion the training cases are held until all are read, then expanded.
  std::vector<std::unique_ptr<CVol>> heldImages, heldMasks;
  std::vector<CString> heldNames;
  const bool ok = forEachPair(name, folder, show, [&](std::unique_ptr<CVol>& image, std::unique_ptr<CVol>& mask,
                                                      const VA_CASEPAIR& pair, bool isTest) {
    if (!sameSize(name, pair, *image->Dim(), first, false)) return false;
    // Test pairs are never expanded: they become samples at once, as do all pairs when there is no
    // expansion.
    if (!expansion || isTest) return addSlices(image->frame, mask->frame, pair.mask, isTest);
    // Moving the volumes out keeps them alive after forEachPair's loop step ends.
    heldImages.push_back(std::move(image));
    heldMasks.push_back(std::move(mask));
    heldNames.push_back(pair.mask);
    return true;
  });
  if (!ok) return false;
  if (expansion) {
    std::vector<const CVol*> images, masks;
    for (size_t c = 0; c < heldImages.size(); ++c) images.push_back(heldImages[c].get()), masks.push_back(heldMasks[c].get());
    std::vector<FramePtr> sampleImages, sampleLabels;
    DIM3D sampleDims;
    int64_t n = 0;
    if (!VA_ExpandTrainSetUsingCrossFlex(name, &expansion->record, expansion->count, images, masks, &sampleImages,
                                         &sampleLabels, &sampleDims, expansion->limit, &n, show))
      return false;
    // The held volumes are released once the expanded samples exist.
    heldImages.clear(), heldMasks.clear();
    for (int64_t s = 0; s < n; ++s)
      if (!addSlices(sampleImages[size_t(s)].get(), sampleLabels[size_t(s)].get(),
                     s < int64_t(heldNames.size()) ? heldNames[size_t(s)] : CString(L"expanded sample"), false))
        return false;
  }
  // hand moves both sets' samples out of the builder; only after that are dims and channels
  // written.
  if (!builder.hand(train, test)) return false;
  *dims = DIM3D{first->w, first->h, 1, first->t};
  *channels = (2 * slabR + 1) * first->t;
  return true;
}

bool ANN_LoadVolumePairs(const wchar_t* name, const wchar_t* folder, int tensorType, int normMethod, double lo,
                         double hi, ANN_SampleSet* train, ANN_SampleSet* test, DIM3D* dims, bool show) {
  // Any other tensor type falls back to float64, and each voxel is stored in whichever of the two
  // is kept.
  if (tensorType != TORCHDT_FLOAT32 && tensorType != TORCHDT_FLOAT64) tensorType = TORCHDT_FLOAT64;
  SetBuilder builder;
  std::optional<DIM3D> first;
  const bool ok = forEachPair(name, folder, show, [&](std::unique_ptr<CVol>& image, std::unique_ptr<CVol>& mask,
                                                      const VA_CASEPAIR& pair, bool isTest) {
    const DIM3D d = *image->Dim();
    // Depth is compared too: whole volumes are samples, so every volume must have the first one's
    // width, height, depth and time points.
    if (!sameSize(name, pair, d, first, true)) return false;
    if (d.t != 1) {
      ANN_NamedMessage(name, FmtStr(L"A 3D volume is required : %s", pair.image.GetString()));
      return false;
    }
    const int64_t n = int64_t(d.w) * d.h * d.d;
    twk::PfHolder<double> voxels(VA_VolGetNormalized(image->frame, normMethod, lo, hi));
    twk::PfHolder<double> foreground(static_cast<double*>(VA_VolGetAll(mask->frame, 0, 64, 1)));
    const int size = VA_TorchDataSize(tensorType);
    void* img = pf_malloc(n * size);
    void* lbl = pf_malloc(n * size);
    // add comes first, so buffers already taken are freed when any of the four allocations has
    // failed.
    if (!builder.add(isTest, img, lbl) || !voxels || !foreground) {
      ANN_NamedMessage(name, L"Not enough memory");
      return false;
    }
    for (int64_t i = 0; i < n; ++i) {
      // A mask voxel without a value (the void, NaN) is no foreground.
      const double label = foreground[i] > 0 && !twk::isUndefinedReal(foreground[i]) ? 1.0 : 0.0;
      if (tensorType == TORCHDT_FLOAT32) {
        static_cast<float*>(img)[i] = float(voxels[i]);
        static_cast<float*>(lbl)[i] = float(label);
      } else {
        static_cast<double*>(img)[i] = voxels[i];
        static_cast<double*>(lbl)[i] = label;
      }
    }
    return true;
  });
  // A failed hand leaves the built samples to the builder's destructor.
  if (!ok || !builder.hand(train, test)) return false;
  *dims = DIM3D{first->w, first->h, first->d, 1};
  return true;
}

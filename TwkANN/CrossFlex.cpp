// Training-set expansion: every training case registered with FLEXR onto some of the others, the
// registered image and its warped mask added as further samples.
#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "AnnLib.h"
#include "registration/Reslice.h"
#include "volume/Vol.h"

VA_FLEXR3D ANN_CrossFlexRecord(const ANNAUGMENT& augment) {
  VA_FLEXR3D r;
  r.maxDisplacement = augment.ExpandParmA;
  r.flowFieldSmoothness = augment.ExpandParmB;
  r.regularization = augment.ExpandParmC;
  r.workingResolution = 0;  // the partner's finest spacing
  r.measure = VA_REGMEASURE_CROSS_CORRELATION;
  r.sameModality = 1;  // the cases are one kind of series
  r.crossCorrelationRadius = 3;
  r.precision = 64;
  r.regularGridKeypoints = 1;
  r.regularGrid = 4;
  r.hiddenInt1 = 1;
  r.hiddenValue1 = 20;
  r.hiddenValue2 = 0.1;
  r.hiddenValue3 = 1e-6;
  r.hiddenInt2 = 1;
  r.interpolation = 1;
  r.replicateOutboundVoxels = 1;  // no voids in a training image
  r.targetMasking = 0;
  r.sourceToTarget = 1;  // the flow field on the partner's grid, which the mask is warped by
  return r;
}

// Returns the originals followed by the registered copies. Worked example: with 4 cases,
// expandCount 2 and expandLimit -1, partners is 2, planned is 4 + 4*2 = 12 and registrations is 8.
// With expandLimit 6, planned is 6 and registrations is 2, so only case 0 gets its two partners.
// With expandLimit 3, only the first 3 originals are copied and nothing is registered.
bool VA_ExpandTrainSetUsingCrossFlex(const wchar_t* name, const VA_FLEXR3D* record, int64_t expandCount,
                                     const std::vector<const CVol*>& images, const std::vector<const CVol*>& masks,
                                     std::vector<FramePtr>* imagesOut, std::vector<FramePtr>* labelsOut, DIM3D* dims,
                                     int expandLimit, int64_t* N, bool show, std::vector<ANN_CrossFlexWarp>* warps) {
  const int cases = int(images.size());
  // Refuses when there is no record, no case, or when the image and mask counts differ.
  if (!record || cases < 1 || masks.size() != images.size()) {
    ANN_NamedMessage(name, L"No cases to expand");
    return false;
  }
  // One sample size for all: refused before any registration.
  const DIM3D d = *images[0]->Dim();
  // Each image must match the first one in all four dimensions, and each mask must match its image
  // with a single time point, because every warped mask is resliced onto the shared grid d.
  for (int c = 0; c < cases; ++c) {
    const DIM3D& e = *images[c]->Dim();
    if (e.w != d.w || e.h != d.h || e.d != d.d || e.t != d.t) {
      ANN_NamedMessage(name, FmtStr(L"Cases of different dimensions cannot be registered onto each other : %dx%dx%dx%d and %dx%dx%dx%d",
                                    d.w, d.h, d.d, d.t, e.w, e.h, e.d, e.t));
      return false;
    }
    if (!masks[c]->IsEqualDim(images[c]) || masks[c]->T() != 1) {
      ANN_NamedMessage(name, L"Incompatible dimensions : a mask differs from its image");
      return false;
    }
  }
  // A negative limit means no limit.
  const int64_t limit = expandLimit < 0 ? INT64_MAX : int64_t(expandLimit);
  // A case is never registered onto itself, so at most cases-1 partners are possible. With one
  // case, partners is 0 and only the original is kept.
  const int64_t partners = std::clamp<int64_t>(expandCount, 0, cases - 1);
  const int64_t planned = std::min<int64_t>(limit, cases + int64_t(cases) * partners);
  const int64_t registrations = std::max<int64_t>(0, planned - cases);
  // Because cases is at least 1 and partners is at least 0, planned drops below 1 only when
  // expandLimit is 0.
  if (planned < 1) {
    ANN_NamedMessage(name, L"ExpandLimit leaves no training sample");
    return false;
  }

  std::vector<FramePtr> outImages, outLabels;
  std::vector<ANN_CrossFlexWarp> outWarps;
  // Originals are copied first and copying stops at planned, so a limit below the case count drops
  // the later cases.
  for (int c = 0; c < cases && int64_t(outImages.size()) < planned; ++c) {
    outImages.emplace_back(VA_VolClone(images[c]->frame));
    outLabels.emplace_back(VA_VolClone(masks[c]->frame));
    if (!outImages.back() || !outLabels.back()) {
      ANN_NamedMessage(name, L"Not enough memory");
      return false;
    }
  }

  ANN_Progress progress(L"Expanding the training set", show);
  // The fixed seed gives the same partner order on every run with the same case count.
  std::mt19937 rng(100);
  int64_t done = 0;
  // Cases take their partners in turn until the registration budget runs out, so later cases may
  // get fewer partners or none.
  for (int c = 0; c < cases && done < registrations; ++c) {
    std::vector<int> order;
    for (int o = 0; o < cases; ++o)
      if (o != c) order.push_back(o);
    // The order holds cases-1 entries and k stays below partners, which is at most cases-1, so
    // order[k] is always in range.
    std::shuffle(order.begin(), order.end(), rng);
    for (int64_t k = 0; k < partners && done < registrations; ++k, ++done) {
      // A false step means the user cancelled; the partial results are then dropped.
      if (!progress.step(done, registrations, 0, 100)) {
        ANN_NamedMessage(name, L"Training stopped by the user");
        return false;
      }
      const int partner = order[size_t(k)];
      FRAME* registered = nullptr;
      DPOINT3D* flow = nullptr;
      const bool ok = VA_FLEXRturbo(record, images[c], nullptr, images[partner], nullptr, &registered, &flow, nullptr,
                                    nullptr, nullptr, show, false);
      // Both outputs are put into holders before ok is checked, so neither leaks when only one of
      // them was produced.
      FramePtr image(registered);
      twk::PfHolder<DPOINT3D> field(flow);
      if (!ok || !image || !field) return false;
      // The mask is warped by the same flow field onto grid d, so the label stays aligned with the
      // registered image.
      FramePtr label(VA_ResliceByFlow(masks[c]->frame, 0, field.get(), &d, 0, 0.0, show));
      if (!label) return false;
      outImages.push_back(std::move(image));
      outLabels.push_back(std::move(label));
      if (warps) {
        ANN_CrossFlexWarp w;
        w.source = c;
        w.target = partner;
        // The field holds one point per voxel of one w*h*d frame. It is copied because the holder
        // releases it at the end of this iteration.
        w.flow.assign(field.get(), field.get() + int64_t(d.w) * d.h * d.d);
        outWarps.push_back(std::move(w));
      }
    }
  }
  *imagesOut = std::move(outImages);
  *labelsOut = std::move(outLabels);
  *dims = d;
  *N = int64_t(imagesOut->size());
  if (warps) *warps = std::move(outWarps);
  return true;
}

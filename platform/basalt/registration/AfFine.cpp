// Fine optimisation of AutoFocus registration on ITK's v4 framework: the registration method runs
// a pyramid of shrink factors with the optimised transform (translation, Euler rigid, or a
// scale-skew-versor affine) composed after the coarse search's map. Signal difference, cross
// correlation and Mattes mutual information are ITK's v4 metrics; ratio image uniformity,
// normalised mutual information and the normalised gradient fields are our own v4 metric, which
// evaluates the shared measures (AfCore) and differentiates them numerically.

#include "AfFine.h"

#include <itkAffineTransform.h>
#include <itkCommand.h>
#include <itkCorrelationImageToImageMetricv4.h>
#include <itkEuler3DTransform.h>
#include <itkCompositeTransform.h>
#include <itkIdentityTransform.h>
#include <itkImageMaskSpatialObject.h>
#include <itkImageRegistrationMethodv4.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMattesMutualInformationImageToImageMetricv4.h>
#include <itkMeanSquaresImageToImageMetricv4.h>
#include <itkRegistrationParameterScalesFromPhysicalShift.h>
#include <itkRegularStepGradientDescentOptimizerv4.h>
#include <itkScaleSkewVersor3DTransform.h>
#include <itkShrinkImageFilter.h>
#include <itkTranslationTransform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "itk/BandedGaussians.h"
#include "itk/ItkImageViews.h"

namespace twk::af {

namespace {

using FImage = itk::Image<float, 3>;
using MImage = itk::Image<unsigned char, 3>;
using MetricBase = itk::ImageToImageMetricv4<FImage, FImage>;

// The fewest voxels along any axis of the two images (ITK's recursive Gaussians need 4).
int shortestAxis(const AfFineInput& in) {
  return std::min({in.target->w, in.target->h, in.target->d, in.source->w, in.source->h, in.source->d});
}

// An allocated ITK image of an AfImage's grid (origin 0, identity direction).
template <class P>
typename itk::Image<P, 3>::Pointer gridImage(const AfImage& a) {
  const SPC spc{a.sx, a.sy, a.sz};
  return twk::itkv::newImage<P>(DIM3D{a.w, a.h, a.d, 1}, &spc, false);
}

// The image's values with voids as 0, copied in parallel in bands with poll() between them; null
// when poll() returns false.
FImage::Pointer toItk(const AfImage& a, const std::function<bool()>& poll) {
  auto img = gridImage<float>(a);
  float* dst = img->GetBufferPointer();
  const size_t n = a.v.size();
  constexpr size_t kBands = 16;
  for (size_t b = 0; b < kBands; ++b) {
    if (!poll()) return nullptr;
    tbb::parallel_for(tbb::blocked_range<size_t>(n * b / kBands, n * (b + 1) / kBands, 16384),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) dst[i] = a.v[i] == a.v[i] ? a.v[i] : 0.0f;
                      });
  }
  return img;
}

// A mask image of the grid: inside where the mask (when given) is set and the voxel is defined.
// Null when every voxel is inside.
MImage::Pointer maskImage(const AfImage& a, const std::vector<uint8_t>* mask) {
  const size_t n = a.v.size();
  auto inside = [&](size_t i) { return a.v[i] == a.v[i] && !(mask && !mask->empty() && !(*mask)[i]); };
  bool any = false;
  for (size_t i = 0; i < n && !any; ++i) any = !inside(i);
  if (!any) return nullptr;
  auto img = gridImage<unsigned char>(a);
  unsigned char* dst = img->GetBufferPointer();
  for (size_t i = 0; i < n; ++i) dst[i] = inside(i) ? 1 : 0;
  return img;
}

// The map of a transform, read from the images of the origin and the three unit points.
template <class T>
AfAffine mapOf(const T* t) {
  using P = typename T::InputPointType;
  P o;
  o.Fill(0.0);
  const auto q0 = t->TransformPoint(o);
  AfAffine m;
  for (int c = 0; c < 3; ++c) {
    P e;
    e.Fill(0.0);
    e[c] = 1.0;
    const auto q = t->TransformPoint(e);
    for (int r = 0; r < 3; ++r) m.a[r][c] = q[r] - q0[r];
  }
  for (int r = 0; r < 3; ++r) m.b[r] = q0[r];
  return m;
}

// Our own v4 metric: the shared measures on the level's points, numerically differentiated.
class OwnMetric : public MetricBase {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(OwnMetric);
  using Self = OwnMetric;
  using Superclass = MetricBase;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  itkTypeMacro(OwnMetric, ImageToImageMetricv4);

  void Configure(const AfFineInput* in) { in_ = in; }

  void Initialize() override {
    Superclass::Initialize();
    // The level's source: the smoothed moving image, voids of the original kept.
    const FImage* moving = this->GetMovingImage();
    level_ = *in_->source;
    const float* mv = moving->GetBufferPointer();
    for (size_t i = 0; i < level_.v.size(); ++i)
      if (level_.v[i] == level_.v[i]) level_.v[i] = mv[i];
    // The level's target points: the virtual domain's voxels inside the mask, their smoothed values.
    AfImage fixedLevel = *in_->target;
    const float* fv = this->GetFixedImage()->GetBufferPointer();
    for (size_t i = 0; i < fixedLevel.v.size(); ++i)
      if (fixedLevel.v[i] == fixedLevel.v[i]) fixedLevel.v[i] = fv[i];
    samples_ = AfSamples();
    const auto region = this->GetVirtualRegion();
    itk::ImageRegionConstIteratorWithIndex<VirtualImageType> it(this->GetVirtualImage(), region);
    const auto* mask = this->GetFixedImageMask();
    for (; !it.IsAtEnd(); ++it) {
      VirtualPointType p;
      this->TransformVirtualIndexToPhysicalPoint(it.GetIndex(), p);
      if (mask && !mask->IsInsideInWorldSpace(p)) continue;
      double v;
      if (!fixedLevel.sample(p[0], p[1], p[2], &v)) continue;
      samples_.pos.push_back({float(p[0]), float(p[1]), float(p[2])});
      samples_.value.push_back(float(v));
    }
    // At most 50000 points per level, evenly spread: the numerical derivative evaluates the measure
    // twice per parameter.
    const size_t cap = 50000;
    if (samples_.pos.size() > cap) {
      const double stride = double(samples_.pos.size()) / double(cap);
      for (size_t i = 0; i < cap; ++i) {
        samples_.pos[i] = samples_.pos[size_t(i * stride)];
        samples_.value[i] = samples_.value[size_t(i * stride)];
      }
      samples_.pos.resize(cap);
      samples_.value.resize(cap);
    }
    measure_ = std::make_unique<AfMeasure>(in_->measure, in_->bins, &level_, in_->sourceGrad, in_->sourceNoise);
    measure_->prepare(&samples_, in_->targetGrad, in_->targetNoise);
    // Numerical derivative steps: a shift of a quarter of the level's voxel at the domain corners (a
    // whole voxel for the gradient fields, whose values vary less smoothly).
    const auto spacing = this->GetVirtualSpacing();
    shift_ = (in_->measure >= VA_REGMEASURE_GRADIENT_FIELD ? 1.0 : 0.25) * std::min({spacing[0], spacing[1], spacing[2]});
    corners_.clear();
    const auto size = region.GetSize();
    for (int c = 0; c < 8; ++c) {
      VirtualIndexType idx = region.GetIndex();
      for (int k = 0; k < 3; ++k)
        if (c & (1 << k)) idx[k] += itk::IndexValueType(size[k]) - 1;
      VirtualPointType p;
      this->TransformVirtualIndexToPhysicalPoint(idx, p);
      corners_.push_back(p);
    }
  }

  MeasureType GetValue() const override { return costOf(); }

  void GetDerivative(DerivativeType& derivative) const override {
    MeasureType value;
    GetValueAndDerivative(value, derivative);
  }

  void GetValueAndDerivative(MeasureType& value, DerivativeType& derivative) const override {
    auto* transform = this->m_MovingTransform.GetPointer();
    const ParametersType p0 = transform->GetParameters();
    const unsigned n = p0.GetSize();
    value = costOf();
    derivative.SetSize(n);
    derivative.Fill(0.0);
    for (unsigned k = 0; k < n; ++k) {
      // The step that moves the domain's corners by about a quarter voxel.
      ParametersType p = p0;
      const double probe = 1e-3;
      p[k] += probe;
      transform->SetParameters(p);
      double moved = 0;
      for (const auto& c : corners_) {
        transform->SetParameters(p0);
        const auto a = transform->TransformPoint(c);
        transform->SetParameters(p);
        const auto b = transform->TransformPoint(c);
        moved = std::max(moved, a.EuclideanDistanceTo(b));
      }
      const double h = moved > 0 ? probe * shift_ / moved : probe;
      p = p0;
      p[k] = p0[k] + h;
      transform->SetParameters(p);
      const double up = costOf();
      p[k] = p0[k] - h;
      transform->SetParameters(p);
      const double down = costOf();
      transform->SetParameters(p0);
      if (std::isfinite(up) && std::isfinite(down)) derivative[k] = -(up - down) / (2 * h);
    }
    transform->SetParameters(p0);
  }

 protected:
  OwnMetric() {
    // The threaders are never run (the value and derivative are computed above); the base
    // requires them to exist.
    this->m_DenseGetValueAndDerivativeThreader =
        itk::MeanSquaresImageToImageMetricv4GetValueAndDerivativeThreader<itk::ThreadedImageRegionPartitioner<3>,
                                                                         Superclass, Self>::New();
    this->m_SparseGetValueAndDerivativeThreader =
        itk::MeanSquaresImageToImageMetricv4GetValueAndDerivativeThreader<itk::ThreadedIndexedContainerPartitioner,
                                                                         Superclass, Self>::New();
  }
  ~OwnMetric() override = default;

 private:
  double costOf() const {
    const double c = measure_->cost(samples_, mapOf(this->m_MovingTransform.GetPointer()));
    return std::isfinite(c) ? c : std::numeric_limits<double>::max();
  }

  const AfFineInput* in_ = nullptr;
  AfImage level_;
  AfSamples samples_;
  std::unique_ptr<AfMeasure> measure_;
  double shift_ = 0.25;
  std::vector<VirtualPointType> corners_;
};

// A stop seen inside one evaluation of an ITK metric. poll() reports on the thread that runs the
// registration and returns false once the work is stopped; other threads read the flag.
struct EvaluationStop {
  std::function<bool()> poll;
  std::thread::id owner = std::this_thread::get_id();
  std::atomic<bool> stopped{false};
  // False once stopped; on the owner's thread it polls, at most every 50 ms.
  bool Check() {
    if (stopped || !poll || std::this_thread::get_id() != owner) return !stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return true;
    last_ = now;
    if (!poll()) stopped = true;
    return !stopped;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The threader of a v4 metric over its sampled points, made to see Esc within an evaluation: each
// work unit visits its points as ITK's does (the same ranges in the same order, so the same
// values) and stops between blocks once stopped; the work unit of the calling thread, its own
// points done, keeps reporting until every point has been taken by a unit. ITK's calling thread
// would wait silently for the whole evaluation, which takes most of a second on a large level.
template <class TThreader>
class StoppableSparseThreader : public TThreader {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(StoppableSparseThreader);
  using Self = StoppableSparseThreader;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  using typename TThreader::DomainType;

  EvaluationStop* stop = nullptr;

 protected:
  StoppableSparseThreader() = default;
  ~StoppableSparseThreader() override = default;

  void BeforeThreadedExecution() override {
    covered_ = 0;
    TThreader::BeforeThreadedExecution();
  }

  void ThreadedExecution(const DomainType& range, const itk::ThreadIdType threadId) override {
    const auto* points = this->m_Associate->GetVirtualSampledPointSet();
    {
      // A unit's points count as taken on every way out, so that the calling thread never waits
      // for a unit that failed.
      struct Taken {
        StoppableSparseThreader* t;
        uint64_t count;
        ~Taken() {
          std::lock_guard<std::mutex> lock(t->mutex_);
          t->covered_ += count;
          t->taken_.notify_all();
        }
      } taken{this, uint64_t(range[1] - range[0] + 1)};
      const auto* domain = this->m_Associate->GetVirtualImage();
      for (auto i = range[0]; i <= range[1]; ++i) {
        if ((i - range[0]) % 1024 == 0 && stop && !stop->Check()) break;
        const auto& point = points->GetPoint(i);
        this->ProcessVirtualPoint(domain->TransformPhysicalPointToIndex(point), point, threadId);
      }
      this->m_Associate->FinalizeThread(threadId);
    }
    if (!stop || std::this_thread::get_id() != stop->owner) return;
    // The units split the whole set of points (ITK may run fewer units than it first planned).
    const uint64_t all = points->GetNumberOfPoints();
    std::unique_lock<std::mutex> lock(mutex_);
    while (covered_ < all) {
      if (taken_.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout) {
        lock.unlock();
        stop->Check();
        lock.lock();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable taken_;
  uint64_t covered_ = 0;
};

// The grid of an ITK image as its dense evaluation reads it: buffered region, origin and the
// matrices between indices and millimetres.
struct Lattice {
  itk::IndexValueType start[3] = {0, 0, 0}, end[3] = {0, 0, 0};
  double origin[3] = {0, 0, 0};
  double toIndex[3][3] = {}, toPoint[3][3] = {};
  size_t stride[3] = {1, 1, 1};

  template <class Image>
  void set(const Image* image) {
    const auto region = image->GetBufferedRegion();
    // The image's own matrices, read off a grid of the same spacing and direction at origin 0:
    // its continuous index of a unit point is a column of one, its point of a unit index a
    // column of the other.
    auto probe = itk::Image<unsigned char, 3>::New();
    probe->SetSpacing(image->GetSpacing());
    probe->SetDirection(image->GetDirection());
    for (int j = 0; j < 3; ++j) {
      itk::Point<double, 3> unit;
      unit.Fill(0.0);
      unit[j] = 1.0;
      itk::ContinuousIndex<double, 3> column;
      probe->TransformPhysicalPointToContinuousIndex(unit, column);
      itk::Index<3> step;
      step.Fill(0);
      step[j] = 1;
      itk::Point<double, 3> point;
      probe->TransformIndexToPhysicalPoint(step, point);
      for (int k = 0; k < 3; ++k) {
        toIndex[k][j] = column[k];
        toPoint[k][j] = point[k];
      }
    }
    for (int k = 0; k < 3; ++k) {
      start[k] = region.GetIndex()[k];
      end[k] = start[k] + itk::IndexValueType(region.GetSize()[k]) - 1;
      origin[k] = image->GetOrigin()[k];
    }
    stride[1] = region.GetSize()[0];
    stride[2] = stride[1] * region.GetSize()[1];
  }
  // The continuous index of a point (ITK's TransformPhysicalPointToContinuousIndex).
  void index(const double p[3], double u[3]) const {
    const double c[3] = {p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]};
    for (int r = 0; r < 3; ++r) u[r] = toIndex[r][0] * c[0] + toIndex[r][1] * c[1] + toIndex[r][2] * c[2];
  }
  // The interpolators' buffer test: within half a voxel of the buffered region.
  bool inside(const double u[3]) const {
    for (int k = 0; k < 3; ++k)
      if (!(u[k] >= double(start[k]) - 0.5 && u[k] < double(end[k]) + 0.5)) return false;
    return true;
  }
  // The nearest voxel's offset in the buffer, or false outside (a mask's test).
  bool nearest(const double p[3], size_t* offset) const {
    double u[3];
    index(p, u);
    size_t o = 0;
    for (int k = 0; k < 3; ++k) {
      const double r = std::floor(u[k] + 0.5);
      if (!(r >= double(start[k]) && r <= double(end[k]))) return false;
      o += size_t(itk::IndexValueType(r) - start[k]) * stride[k];
    }
    *offset = o;
    return true;
  }
  // Trilinear weights as ITK's linear interpolator takes them: an axis whose neighbour lies past the
  // buffer, or whose distance is not positive, keeps the base voxel.
  void corner(const double u[3], size_t* base, size_t step[3], double d[3]) const {
    size_t o = 0;
    for (int k = 0; k < 3; ++k) {
      itk::IndexValueType i = itk::IndexValueType(std::floor(u[k]));
      if (i < start[k]) i = start[k];
      d[k] = u[k] - double(i);
      const bool next = d[k] > 0 && i + 1 <= end[k];
      if (!next) d[k] = 0;
      step[k] = next ? stride[k] : 0;
      o += size_t(i - start[k]) * stride[k];
    }
    *base = o;
  }
};

// Trilinear value in ITK's order of operations (x, then y, then z).
template <class Read>
double trilinear(const size_t base, const size_t step[3], const double d[3], Read read) {
  const double v000 = read(base), v100 = read(base + step[0]);
  const double v010 = read(base + step[1]), v110 = read(base + step[1] + step[0]);
  const double v001 = read(base + step[2]), v101 = read(base + step[2] + step[0]);
  const double v011 = read(base + step[2] + step[1]), v111 = read(base + step[2] + step[1] + step[0]);
  const double x00 = v000 + (v100 - v000) * d[0], x10 = v010 + (v110 - v010) * d[0];
  const double x01 = v001 + (v101 - v001) * d[0], x11 = v011 + (v111 - v011) * d[0];
  const double xx0 = x00 + (x10 - x00) * d[1], xx1 = x01 + (x11 - x01) * d[1];
  return xx0 + (xx1 - xx0) * d[2];
}

// ITK's dense mean-squares evaluation (every voxel of the level's domain, the registration's
// usual case on small images) done on the raw buffers: the same points in the same order, the
// same mask and buffer tests, linear interpolation and per-point terms, accumulated into ITK's
// per-thread sums. ITK's own loop spends most of its time in per-point overhead (composite
// transform Jacobians with heap temporaries, virtual calls). The transform's Jacobian is affine in
// the point for the linear transforms used here, so it is taken once per evaluation at the origin
// and the unit points. Anything else (other transforms, interpolators or masks) runs ITK's loop.
template <class TThreader>
class DenseSquaresThreader : public TThreader {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(DenseSquaresThreader);
  using Self = DenseSquaresThreader;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  using typename TThreader::DomainType;

 protected:
  DenseSquaresThreader() = default;
  ~DenseSquaresThreader() override = default;

  void BeforeThreadedExecution() override {
    TThreader::BeforeThreadedExecution();
    ready_ = setUp();
  }

  void ThreadedExecution(const DomainType& region, const itk::ThreadIdType threadId) override {
    if (!ready_) return TThreader::ThreadedExecution(region, threadId);
    auto& vars = this->m_GetValueAndDerivativePerThreadVariables[threadId];
    const bool derivative = this->GetComputeDerivative();
    const unsigned nPar = parameters_;
    std::vector<double> jac(size_t(3) * nPar);  // the Jacobian at the point, rows of nPar
    const auto first = region.GetIndex();
    const auto size = region.GetSize();
    typename TThreader::VirtualIndexType index;
    for (itk::SizeValueType z = 0; z < size[2]; ++z)
      for (itk::SizeValueType y = 0; y < size[1]; ++y)
        for (itk::SizeValueType x = 0; x < size[0]; ++x) {
          index[0] = first[0] + itk::IndexValueType(x);
          index[1] = first[1] + itk::IndexValueType(y);
          index[2] = first[2] + itk::IndexValueType(z);
          double p[3];
          for (int i = 0; i < 3; ++i) {
            p[i] = virtual_.origin[i];
            for (int j = 0; j < 3; ++j) p[i] += virtual_.toPoint[i][j] * double(index[j]);
          }
          size_t offset, base, step[3];
          double u[3], d[3];
          if (fixedMask_ && !(fixedMaskLattice_.nearest(p, &offset) && fixedMask_[offset] != 0)) continue;
          fixed_.index(p, u);
          if (!fixed_.inside(u)) continue;
          fixed_.corner(u, &base, step, d);
          const float fv = float(trilinear(base, step, d, [&](size_t i) { return double(fixedValues_[i]); }));
          double q[3] = {p[0], p[1], p[2]};
          for (const auto& s : steps_) {
            double r[3];
            for (int i = 0; i < 3; ++i) r[i] = s.m[i][0] * q[0] + s.m[i][1] * q[1] + s.m[i][2] * q[2];
            for (int i = 0; i < 3; ++i) q[i] = r[i] + s.o[i];
          }
          if (movingMask_ && !(movingMaskLattice_.nearest(q, &offset) && movingMask_[offset] != 0)) continue;
          moving_.index(q, u);
          if (!moving_.inside(u)) continue;
          moving_.corner(u, &base, step, d);
          const float mv = float(trilinear(base, step, d, [&](size_t i) { return double(movingValues_[i]); }));
          const float diff = fv - mv;
          const double dv = diff;
          vars.NumberOfValidPoints++;
          vars.Measure += dv * dv;
          if (!derivative) continue;
          gradient_.index(q, u);
          gradient_.corner(u, &base, step, d);
          double g[3];
          for (int k = 0; k < 3; ++k)
            g[k] = trilinear(base, step, d, [&](size_t i) { return gradientValues_[i][k]; });
          const size_t n3 = size_t(3) * nPar;
          for (size_t e = 0; e < n3; ++e)
            jac[e] = jacobian_[e] + p[0] * jacobian_[n3 + e] + p[1] * jacobian_[2 * n3 + e] + p[2] * jacobian_[3 * n3 + e];
          for (unsigned par = 0; par < nPar; ++par) {
            double sum = 0;
            for (int dim = 0; dim < 3; ++dim) sum += 2.0 * dv * jac[size_t(dim) * nPar + par] * g[dim];
            vars.LocalDerivatives[par] = sum;
          }
          this->StorePointDerivativeResult(index, threadId);
        }
    this->m_Associate->FinalizeThread(threadId);
  }

 private:
  using FixedInterpolator = itk::LinearInterpolateImageFunction<FImage, double>;
  using MaskObject = itk::ImageMaskSpatialObject<3, unsigned char>;
  struct Step {
    double m[3][3];
    double o[3];
  };

  // A mask image's buffer when the mask is one in millimetres of its own image; false otherwise.
  static bool maskOf(const itk::SpatialObject<3>* object, const unsigned char** values, Lattice* lattice) {
    *values = nullptr;
    if (!object) return true;
    const auto* mask = dynamic_cast<const MaskObject*>(object);
    if (!mask || !mask->GetImage() || mask->GetNumberOfChildren() != 0) return false;
    const auto* toObject = mask->GetObjectToWorldTransformInverse();
    if (!toObject) return false;
    for (int r = 0; r < 3; ++r) {
      if (toObject->GetOffset()[r] != 0) return false;
      for (int c = 0; c < 3; ++c)
        if (toObject->GetMatrix()(r, c) != (r == c ? 1.0 : 0.0)) return false;
    }
    *values = mask->GetImage()->GetBufferPointer();
    lattice->set(mask->GetImage());
    return true;
  }

  // The affine steps of a linear transform in the order it applies them; false for others.
  static bool stepsOf(const itk::Transform<double, 3, 3>* t, std::vector<Step>* out) {
    using Composite = itk::CompositeTransform<double, 3>;
    using Linear = itk::MatrixOffsetTransformBase<double, 3, 3>;
    using Shift = itk::TranslationTransform<double, 3>;
    if (const auto* c = dynamic_cast<const Composite*>(t)) {
      for (long i = long(c->GetNumberOfTransforms()) - 1; i >= 0; --i)
        if (!stepsOf(c->GetNthTransformConstPointer(i), out)) return false;
      return true;
    }
    Step s{};
    if (const auto* l = dynamic_cast<const Linear*>(t)) {
      for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) s.m[r][k] = l->GetMatrix()(r, k);
        s.o[r] = l->GetOffset()[r];
      }
    } else if (const auto* sh = dynamic_cast<const Shift*>(t)) {
      for (int r = 0; r < 3; ++r) {
        s.m[r][r] = 1;
        s.o[r] = sh->GetOffset()[r];
      }
    } else {
      return false;
    }
    out->push_back(s);
    return true;
  }

  static bool isIdentity(const itk::Transform<double, 3, 3>* t) {
    if (dynamic_cast<const itk::IdentityTransform<double, 3>*>(t)) return true;
    if (const auto* c = dynamic_cast<const itk::CompositeTransform<double, 3>*>(t)) {
      for (size_t i = 0; i < c->GetNumberOfTransforms(); ++i)
        if (!isIdentity(c->GetNthTransformConstPointer(i))) return false;
      return true;
    }
    return false;
  }

  bool setUp() {
    auto* metric = this->m_Associate;
    const auto* fixed = metric->GetFixedImage();
    const auto* moving = metric->GetMovingImage();
    const auto* domain = metric->GetVirtualImage();
    const auto* movingTransform = metric->GetMovingTransform();
    if (!fixed || !moving || !domain || !movingTransform || !metric->GetUseMovingImageGradientFilter()) return false;
    if (!dynamic_cast<FixedInterpolator*>(metric->GetModifiableFixedInterpolator()) ||
        !dynamic_cast<FixedInterpolator*>(metric->GetModifiableMovingInterpolator()))
      return false;
    if (!isIdentity(metric->GetFixedTransform()) || !movingTransform->IsLinear()) return false;
    const auto* gradient = metric->GetMovingImageGradientImage();
    if (!gradient) return false;
    steps_.clear();
    if (!stepsOf(movingTransform, &steps_)) return false;
    if (!maskOf(metric->GetFixedImageMask(), &fixedMask_, &fixedMaskLattice_) ||
        !maskOf(metric->GetMovingImageMask(), &movingMask_, &movingMaskLattice_))
      return false;
    // The Jacobian at the origin, then its change per millimetre along each axis.
    typename TThreader::JacobianType at[4];
    for (int k = 0; k < 4; ++k) {
      typename TThreader::VirtualPointType p;
      p.Fill(0.0);
      if (k > 0) p[k - 1] = 1.0;
      movingTransform->ComputeJacobianWithRespectToParameters(p, at[k]);
      if (at[k].rows() != 3 || at[k].cols() != this->GetCachedNumberOfLocalParameters()) return false;
    }
    parameters_ = unsigned(at[0].cols());
    const size_t n3 = size_t(3) * parameters_;
    jacobian_.assign(4 * n3, 0.0);
    for (int k = 0; k < 4; ++k)
      for (unsigned dim = 0; dim < 3; ++dim)
        for (unsigned par = 0; par < parameters_; ++par)
          jacobian_[k * n3 + dim * parameters_ + par] = k == 0 ? at[0](dim, par) : at[k](dim, par) - at[0](dim, par);
    fixed_.set(fixed);
    moving_.set(moving);
    gradient_.set(gradient);
    virtual_.set(domain);
    fixedValues_ = fixed->GetBufferPointer();
    movingValues_ = moving->GetBufferPointer();
    gradientValues_ = gradient->GetBufferPointer();
    return fixedValues_ && movingValues_ && gradientValues_;
  }

  bool ready_ = false;
  Lattice fixed_, moving_, gradient_, virtual_, fixedMaskLattice_, movingMaskLattice_;
  const float* fixedValues_ = nullptr;
  const float* movingValues_ = nullptr;
  const itk::CovariantVector<double, 3>* gradientValues_ = nullptr;
  const unsigned char* fixedMask_ = nullptr;
  const unsigned char* movingMask_ = nullptr;
  std::vector<Step> steps_;
  // The Jacobian at the origin, then its change per millimetre along x, y and z (rows of the
  // parameters).
  std::vector<double> jacobian_;
  unsigned parameters_ = 0;
};

// A v4 metric whose evaluations over sampled points see Esc (StoppableSparseThreader).
template <class TMetric>
class StoppableMetric : public TMetric {
 public:
  void SetStop(EvaluationStop* stop) { *stop_ = stop; }

 protected:
  template <class TThreader>
  void Install() {
    auto threader = StoppableSparseThreader<TThreader>::New();
    stop_ = &threader->stop;
    this->m_SparseGetValueAndDerivativeThreader = threader;
  }

 private:
  EvaluationStop** stop_ = nullptr;
};

class StoppableMattes : public StoppableMetric<itk::MattesMutualInformationImageToImageMetricv4<FImage, FImage>> {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(StoppableMattes);
  using Self = StoppableMattes;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

 protected:
  StoppableMattes() { Install<MattesMutualInformationSparseGetValueAndDerivativeThreaderType>(); }
  ~StoppableMattes() override = default;
};

class StoppableMeanSquares : public StoppableMetric<itk::MeanSquaresImageToImageMetricv4<FImage, FImage>> {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(StoppableMeanSquares);
  using Self = StoppableMeanSquares;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

 protected:
  StoppableMeanSquares() {
    Install<MeanSquaresSparseGetValueAndDerivativeThreaderType>();
    this->m_DenseGetValueAndDerivativeThreader = DenseSquaresThreader<MeanSquaresDenseGetValueAndDerivativeThreaderType>::New();
  }
  ~StoppableMeanSquares() override = default;
};

// Observer of the optimiser: progress and Esc.
class Watcher : public itk::Command {
 public:
  using Self = Watcher;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  void Execute(itk::Object* caller, const itk::EventObject& event) override {
    Execute(static_cast<const itk::Object*>(caller), event);
  }
  void Execute(const itk::Object* caller, const itk::EventObject& event) override {
    if (stopped) {
      // A stop met inside an evaluation ends the registration at the iteration that follows.
      if (itk::IterationEvent().CheckEvent(&event) || itk::MultiResolutionIterationEvent().CheckEvent(&event))
        throw itk::ProcessAborted(__FILE__, __LINE__);
      return;
    }
    // The set-up of each level (smoothing, the metric's gradient images at full size) runs
    // without iterations: the start of a level and the gradient filters' progress keep the bar
    // reporting and Esc seen there. Only the thread that runs the registration reports.
    // A stop met at a level's start or at an iteration ends the whole registration at once (the
    // remaining levels too): the exception leaves the method's update on the thread that runs it.
    if (itk::MultiResolutionIterationEvent().CheckEvent(&event)) {
      if (progress && !progress(percent())) {
        stopped = true;
        throw itk::ProcessAborted(__FILE__, __LINE__);
      }
      return;
    }
    if (itk::ProgressEvent().CheckEvent(&event)) {
      if (std::this_thread::get_id() != owner || !progress) return;
      if (!progress(percent())) {
        stopped = true;
        if (auto* filter = dynamic_cast<itk::ProcessObject*>(const_cast<itk::Object*>(caller))) filter->AbortGenerateDataOn();
      }
      return;
    }
    if (!itk::IterationEvent().CheckEvent(&event)) return;
    ++count;
    if (progress && !progress(percent())) {
      stopped = true;
      throw itk::ProcessAborted(__FILE__, __LINE__);
    }
  }
  // Reports the current percent; false once stopped.
  bool Report() {
    if (!stopped && progress && !progress(percent())) stopped = true;
    return !stopped;
  }
  int percent() const { return int(std::min<int64_t>(99, 100 * count / std::max<int64_t>(1, total))); }
  std::function<bool(int)> progress;
  int64_t count = 0, total = 1;
  bool stopped = false;
  std::thread::id owner = std::this_thread::get_id();
};

// ITK's registration method with the set-up of each level made to report: the smoothing runs as a
// filter of its own (the same recursive Gaussians of the same images with the same sigmas, in bands
// whose progress the observer sees and whose abort stops the registration), and the regular sample
// points are found without a walk over every voxel of the level on one thread. The method's own
// smoothing and walk run unobserved for seconds on large images. poll() runs between the steps of
// the set-up; false from it stops the registration.
template <class TTransform>
class ObservedMethod : public itk::ImageRegistrationMethodv4<FImage, FImage, TTransform, FImage> {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(ObservedMethod);
  using Self = ObservedMethod;
  using Superclass = itk::ImageRegistrationMethodv4<FImage, FImage, TTransform, FImage>;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void SetSmoothingObserver(itk::Command* observer) { observer_ = observer; }
  void SetPoll(std::function<bool()> poll) { poll_ = std::move(poll); }

 protected:
  ObservedMethod() = default;
  ~ObservedMethod() override = default;

  void InitializeRegistrationAtEachLevel(const itk::SizeValueType level) override {
    // The method sets the level up unsmoothed; the smoothed images then take the unsmoothed ones'
    // place in the metric. A level at full resolution takes the whole domain as its own: the
    // method would copy the domain image voxel by voxel on the way (a shrink by 1) whose values
    // nobody reads, so it shrinks it to one voxel instead, and the metric then gets the whole
    // domain (the same grid as the copy's) and its sample points.
    const auto factors = this->m_ShrinkFactorsPerLevel[level];
    bool whole = true;
    for (unsigned k = 0; k < 3; ++k) whole = whole && factors[k] == 1;
    const double sigma = this->m_SmoothingSigmasPerLevel[level];
    this->m_SmoothingSigmasPerLevel[level] = 0;
    if (whole) {
      const auto size = this->GetFixedImage()->GetLargestPossibleRegion().GetSize();
      for (unsigned k = 0; k < 3; ++k)
        this->m_ShrinkFactorsPerLevel[level][k] = unsigned(std::max<itk::SizeValueType>(1, size[k]));
      samplingDeferred_ = true;
    }
    try {
      Superclass::InitializeRegistrationAtEachLevel(level);
    } catch (...) {
      this->m_SmoothingSigmasPerLevel[level] = sigma;
      this->m_ShrinkFactorsPerLevel[level] = factors;
      samplingDeferred_ = false;
      throw;
    }
    this->m_SmoothingSigmasPerLevel[level] = sigma;
    this->m_ShrinkFactorsPerLevel[level] = factors;
    samplingDeferred_ = false;
    if (whole) {
      auto& metric = dynamic_cast<typename Superclass::ImageMetricType&>(*this->m_Metric);
      metric.SetVirtualDomainFromImage(this->m_VirtualDomainImage);
      if (this->m_MetricSamplingStrategy != Superclass::MetricSamplingStrategyEnum::NONE) SetMetricSamplePoints();
    }
    check();
    if (!(sigma > 0)) return;
    const FImage::Pointer fixed = smooth(this->GetFixedImage(), sigma);
    const FImage::Pointer moving = smooth(this->GetMovingImage(), sigma);
    this->m_FixedSmoothImages[0] = fixed;
    this->m_MovingSmoothImages[0] = moving;
    this->m_Metric->SetFixedObject(fixed);
    this->m_Metric->SetMovingObject(moving);
  }

  // The points of the method's regular sampling: every k-th voxel of the level's domain in order,
  // each moved by the same random draws and kept when inside the fixed mask; reached by their
  // indices instead of a walk over the whole domain.
  void SetMetricSamplePoints() override {
    if (samplingDeferred_) return;
    check();
    using Metric = typename Superclass::ImageMetricType;
    auto* metric = dynamic_cast<Metric*>(this->m_Metric.GetPointer());
    if (this->m_MetricSamplingStrategy != Superclass::MetricSamplingStrategyEnum::REGULAR || !metric)
      return Superclass::SetMetricSamplePoints();
    using PointSet = typename Superclass::MetricSamplePointSetType;
    const auto* domain = metric->GetVirtualImage();
    const auto* fixedMask = metric->GetFixedImageMask();
    const auto region = domain->GetRequestedRegion();
    const auto oneThirdSpacing = domain->GetSpacing() / 3.0;
    auto points = PointSet::New();
    points->Initialize();
    auto random = itk::Statistics::MersenneTwisterRandomVariateGenerator::New();
    if (this->m_ReseedIterator) random->SetSeed();
    else random->SetSeed(this->m_CurrentRandomSeed++);
    const auto every =
        static_cast<unsigned long>(std::ceil(1.0 / this->m_MetricSamplingPercentagePerLevel[this->m_CurrentLevel]));
    const auto size = region.GetSize();
    const uint64_t voxels = region.GetNumberOfPixels();
    unsigned long kept = 0;
    for (uint64_t k = 0; k < voxels; k += every) {
      auto index = region.GetIndex();
      index[0] += itk::IndexValueType(k % size[0]);
      index[1] += itk::IndexValueType(k / size[0] % size[1]);
      index[2] += itk::IndexValueType(k / (uint64_t(size[0]) * size[1]));
      typename PointSet::PointType point;
      domain->TransformIndexToPhysicalPoint(index, point);
      for (unsigned d = 0; d < 3; ++d) point[d] += random->GetNormalVariate() * oneThirdSpacing[d];
      if (!fixedMask || fixedMask->IsInsideInWorldSpace(point)) points->SetPoint(kept++, point);
    }
    metric->SetVirtualSampledPointSet(points);
    metric->UseSampledPointSetOn();
    metric->UseVirtualSampledPointSetOn();
  }

 private:
  void check() {
    if (poll_ && !poll_()) throw itk::ProcessAborted(__FILE__, __LINE__);
  }

  // A sigma in voxels unless the method takes them in millimetres.
  FImage::Pointer smooth(const FImage* image, double sigma) {
    auto filter = twk::itkv::BandedSmoothingFilter::New();
    double sigmas[3];
    for (unsigned k = 0; k < 3; ++k)
      sigmas[k] = this->m_SmoothingSigmasAreSpecifiedInPhysicalUnits ? sigma : sigma * image->GetSpacing()[k];
    filter->SetSigmas(sigmas);
    filter->SetInput(image);
    if (observer_) filter->AddObserver(itk::ProgressEvent(), observer_);
    filter->Update();
    FImage::Pointer out = filter->GetOutput();
    out->DisconnectPipeline();
    return out;
  }

  itk::Command* observer_ = nullptr;
  std::function<bool()> poll_;
  bool samplingDeferred_ = false;
};

template <class TTransform>
bool run(const AfFineInput& in, typename TTransform::Pointer optimised, const std::vector<double>& weights,
         AfAffine* map, CString* error, const std::function<bool(int)>& progress) {
  using Method = ObservedMethod<TTransform>;
  auto method = Method::New();
  // The copies report at the pass's start and see Esc.
  auto poll = [&] { return !progress || progress(0); };
  auto fixed = toItk(*in.target, poll);
  auto moving = fixed ? toItk(*in.source, poll) : nullptr;
  if (!moving) {
    error->Empty();
    return false;
  }
  method->SetFixedImage(fixed);
  method->SetMovingImage(moving);

  // The coarse map as the moving initial transform: p_src = init(optimised(p)).
  using Init = itk::AffineTransform<double, 3>;
  auto init = Init::New();
  {
    Init::MatrixType a;
    Init::OutputVectorType b;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) a(r, c) = map->a[r][c];
      b[r] = map->b[r];
    }
    init->SetMatrix(a);
    init->SetOffset(b);
  }
  method->SetMovingInitialTransform(init);
  method->SetInitialTransform(optimised);
  method->InPlaceOn();

  typename MetricBase::Pointer metric;
  const int bins = in.bins > 1 ? std::min(in.bins, kMostMutualInfoBins) : 32;
  EvaluationStop evaluationStop;
  switch (in.measure) {
    case VA_REGMEASURE_SIGNAL_DIFFERENCE: {
      auto squares = StoppableMeanSquares::New();
      squares->SetStop(&evaluationStop);
      metric = squares;
      break;
    }
    case VA_REGMEASURE_CROSS_CORRELATION: metric = itk::CorrelationImageToImageMetricv4<FImage, FImage>::New(); break;
    case VA_REGMEASURE_MUTUAL_INFO: {
      auto mi = StoppableMattes::New();
      mi->SetNumberOfHistogramBins(bins);
      mi->SetStop(&evaluationStop);
      metric = mi;
      break;
    }
    default: {
      auto own = OwnMetric::New();
      own->Configure(&in);
      metric = own;
      break;
    }
  }
  // The metrics' recursive-Gaussian gradient filter needs four voxels along every axis: thin images
  // (the single slices of the in-slice form) take their gradients point by point instead.
  if (std::min({in.target->w, in.target->h, in.target->d}) < 4 || std::min({in.source->w, in.source->h, in.source->d}) < 4) {
    metric->SetUseFixedImageGradientFilter(false);
    metric->SetUseMovingImageGradientFilter(false);
  }
  auto fixedMask = maskImage(*in.target, in.mask);
  if (fixedMask) {
    auto so = itk::ImageMaskSpatialObject<3>::New();
    so->SetImage(fixedMask);
    so->Update();
    metric->SetFixedImageMask(so);
  }
  auto movingMask = maskImage(*in.source, nullptr);
  if (movingMask) {
    auto so = itk::ImageMaskSpatialObject<3>::New();
    so->SetImage(movingMask);
    so->Update();
    metric->SetMovingImageMask(so);
  }
  // The metrics' image gradients come from a recursive Gaussian too, which needs 4 voxels on every
  // axis; shorter images take central differences.
  if (shortestAxis(in) < 4) {
    metric->SetUseFixedImageGradientFilter(false);
    metric->SetUseMovingImageGradientFilter(false);
  }
  // The metrics' image gradients: ITK's values, computed in bands that report.
  static_assert(std::is_same_v<MetricBase::FixedImageGradientImageType, twk::itkv::GradientImage> &&
                std::is_same_v<MetricBase::MovingImageGradientImageType, twk::itkv::GradientImage>);
  metric->SetFixedImageGradientFilter(twk::itkv::BandedGradientFilter::New());
  metric->SetMovingImageGradientFilter(twk::itkv::BandedGradientFilter::New());
  method->SetMetric(metric);

  // Pyramid: shrink factors from the coarsest, halving, down to 1; an axis never shrinks below 4
  // voxels (a single slice never).
  std::vector<int> factors;
  for (int f = std::max(1, in.shrink); f > 1; f /= 2) factors.push_back(f);
  factors.push_back(1);
  const int dims[3] = {in.target->w, in.target->h, in.target->d};
  method->SetNumberOfLevels(factors.size());
  typename Method::SmoothingSigmasArrayType sigmas(factors.size());
  typename Method::ShrinkFactorsArrayType shrink(factors.size());
  // The level smoothing is a recursive Gaussian over every axis, which needs 4 voxels on each: with
  // a shorter axis (a single slice) the levels are shrunk without smoothing.
  const bool smooth = shortestAxis(in) >= 4;
  for (size_t l = 0; l < factors.size(); ++l) {
    shrink[l] = factors[l];
    sigmas[l] = smooth && factors[l] > 1 ? 0.5 * factors[l] : 0.0;
  }
  method->SetShrinkFactorsPerLevel(shrink);
  for (size_t l = 0; l < factors.size(); ++l) {
    typename Method::ShrinkFactorsPerDimensionContainerType perDim;
    for (int k = 0; k < 3; ++k) perDim[k] = std::max(1, std::min(factors[l], dims[k] / 4));
    method->SetShrinkFactorsPerDimension(l, perDim);
  }
  method->SetSmoothingSigmasPerLevel(sigmas);
  method->SetSmoothingSigmasAreSpecifiedInPhysicalUnits(false);

  // Sampling: every voxel of small levels, a regular fraction of large ones.
  const double voxels = double(in.target->w) * in.target->h * in.target->d;
  if (voxels > 200000 && in.measure <= VA_REGMEASURE_MUTUAL_INFO && in.measure != VA_REGMEASURE_RATIO_UNIFORMITY) {
    method->SetMetricSamplingStrategy(Method::MetricSamplingStrategyEnum::REGULAR);
    method->SetMetricSamplingPercentage(std::max(0.02, std::min(1.0, 200000.0 / voxels)));
    method->MetricSamplingReinitializeSeed(20211);
  }

  using Optimizer = itk::RegularStepGradientDescentOptimizerv4<double>;
  auto optimizer = Optimizer::New();
  const double minSpacing = std::min({in.target->sx, in.target->sy, in.target->sz});
  const double maxSpacing = std::max({in.target->sx, in.target->sy, in.target->sz});
  optimizer->SetLearningRate(std::max(1.0, 0.5 * in.shrink) * maxSpacing);
  optimizer->SetMinimumStepLength(0.0005 * minSpacing);
  optimizer->SetRelaxationFactor(0.8);
  optimizer->SetGradientMagnitudeTolerance(1e-12);
  optimizer->SetNumberOfIterations(std::max(1, in.iterations));
  optimizer->SetReturnBestParametersAndValue(true);
  using Scales = itk::RegistrationParameterScalesFromPhysicalShift<MetricBase>;
  auto scales = Scales::New();
  scales->SetMetric(metric);
  optimizer->SetScalesEstimator(scales);
  optimizer->SetDoEstimateLearningRateOnce(false);
  optimizer->SetDoEstimateLearningRateAtEachIteration(false);
  if (!weights.empty()) {
    Optimizer::ScalesType w(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) w[i] = weights[i];
    optimizer->SetWeights(w);
  }
  method->SetOptimizer(optimizer);

  auto watcher = Watcher::New();
  watcher->progress = progress;
  watcher->total = int64_t(factors.size()) * std::max(1, in.iterations);
  optimizer->AddObserver(itk::IterationEvent(), watcher);
  method->AddObserver(itk::MultiResolutionIterationEvent(), watcher);
  method->SetSmoothingObserver(watcher);
  method->SetPoll([w = watcher.GetPointer()] { return w->Report(); });
  evaluationStop.poll = [w = watcher.GetPointer()] { return w->Report(); };
  if (auto* g = metric->GetModifiableFixedImageGradientFilter()) g->AddObserver(itk::ProgressEvent(), watcher);
  if (auto* g = metric->GetModifiableMovingImageGradientFilter()) g->AddObserver(itk::ProgressEvent(), watcher);

  try {
    method->Update();
  } catch (const itk::ExceptionObject& e) {
    // A gradient filter aborted by Esc ends the run as a stop, not a failure.
    if (watcher->stopped) {
      error->Empty();
      return false;
    }
    *error = CString(e.GetDescription());
    return false;
  }
  if (watcher->stopped) {
    error->Empty();
    return false;
  }
  // The whole map: the initial map after the optimised transform.
  const AfAffine opt = mapOf(method->GetModifiableTransform());
  *map = opt.then(*map);
  return true;
}

}  // namespace

bool afSignalDifference(const AfFineInput& in, const AfAffine& init, const double euler[6], int shrink, bool itkLoop,
                        double* value, double derivative[6]) {
  twk::itkv::capThreads();
  const auto always = [] { return true; };
  auto fixed = toItk(*in.target, always);
  auto moving = toItk(*in.source, always);
  auto affine = itk::AffineTransform<double, 3>::New();
  {
    itk::AffineTransform<double, 3>::MatrixType a;
    itk::AffineTransform<double, 3>::OutputVectorType b;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) a(r, c) = init.a[r][c];
      b[r] = init.b[r];
    }
    affine->SetMatrix(a);
    affine->SetOffset(b);
  }
  auto rigid = itk::Euler3DTransform<double>::New();
  itk::Point<double, 3> centre;
  for (int k = 0; k < 3; ++k) centre[k] = in.centre[k];
  rigid->SetCenter(centre);
  itk::Euler3DTransform<double>::ParametersType parameters(6);
  for (unsigned k = 0; k < 6; ++k) parameters[k] = euler[k];
  rigid->SetParameters(parameters);
  auto composite = itk::CompositeTransform<double, 3>::New();
  composite->AddTransform(affine);
  composite->AddTransform(rigid);
  composite->SetOnlyMostRecentTransformToOptimizeOn();
  typename MetricBase::Pointer metric;
  if (itkLoop) metric = itk::MeanSquaresImageToImageMetricv4<FImage, FImage>::New();
  else metric = StoppableMeanSquares::New();
  metric->SetFixedImage(fixed);
  metric->SetMovingImage(moving);
  metric->SetMovingTransform(composite);
  metric->SetFixedImageGradientFilter(twk::itkv::BandedGradientFilter::New());
  metric->SetMovingImageGradientFilter(twk::itkv::BandedGradientFilter::New());
  if (auto mask = maskImage(*in.target, in.mask)) {
    auto so = itk::ImageMaskSpatialObject<3>::New();
    so->SetImage(mask);
    so->Update();
    metric->SetFixedImageMask(so);
  }
  if (auto mask = maskImage(*in.source, nullptr)) {
    auto so = itk::ImageMaskSpatialObject<3>::New();
    so->SetImage(mask);
    so->Update();
    metric->SetMovingImageMask(so);
  }
  try {
    if (shrink > 1) {
      // The level's domain as the registration method makes it: the fixed image shrunk.
      auto shrinker = itk::ShrinkImageFilter<FImage, FImage>::New();
      shrinker->SetInput(fixed);
      shrinker->SetShrinkFactors(unsigned(shrink));
      shrinker->Update();
      metric->SetVirtualDomainFromImage(shrinker->GetOutput());
    }
    metric->Initialize();
    MetricBase::DerivativeType d;
    MetricBase::MeasureType v;
    metric->GetValueAndDerivative(v, d);
    *value = v;
    for (unsigned k = 0; k < 6; ++k) derivative[k] = d[k];
  } catch (const itk::ExceptionObject&) {
    return false;
  }
  return true;
}

bool afFineTune(const AfFineInput& in, AfAffine* map, CString* error, const std::function<bool(int)>& progress) {
  twk::itkv::capThreads();
  itk::Point<double, 3> centre;
  for (int k = 0; k < 3; ++k) centre[k] = in.centre[k];
  switch (in.transformType) {
    case 0: {
      using T = itk::TranslationTransform<double, 3>;
      auto t = T::New();
      t->SetIdentity();
      std::vector<double> w;
      if (in.singleSlice) w = {1, 1, 0};
      return run<T>(in, t, w, map, error, progress);
    }
    case 1: {
      using T = itk::Euler3DTransform<double>;
      auto t = T::New();
      t->SetIdentity();
      t->SetCenter(centre);
      std::vector<double> w;
      if (in.singleSlice) w = {0, 0, 1, 1, 1, 0};
      return run<T>(in, t, w, map, error, progress);
    }
    default: {
      using T = itk::ScaleSkewVersor3DTransform<double>;
      auto t = T::New();
      t->SetIdentity();
      t->SetCenter(centre);
      std::vector<double> w;
      // versor (3), translation (3), scale (3), skew (6: xy, xz, yx, yz, zx, zy)
      if (in.singleSlice) w = {0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0};
      return run<T>(in, t, w, map, error, progress);
    }
  }
}

}  // namespace twk::af

// The library frame (start-up check, version, tensor self test), the device of a run, seeding,
// model archives and the training helpers that all networks share.
#include "AnnTorch.h"

#include <tbb/task_group.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <system_error>

#include "TwkMem.h"
#include "paths/ValueText.h"

#ifndef TWKANN_TORCH_VERSION
// Frames the tensor library for the network code. It turns the exception being handled into text
// and reports the version, with a tensor self-test. It also picks the CPU device, seeds the
// default generator and saves modules to archives. It loads them back strictly, matching every
// tensor name, shape and type, reads single tensors out of archives, and manages optimizers and
// in-memory snapshots. The shared loss and scoring helpers work on two-class output, where channel
// 1 is the foreground probability. Thread sizing and ANN_ParallelStep keep the message queue of
// AnnLib.cpp in step: deferred messages are flushed after each parallel step, whether it ends
// normally or by an exception.
#define TWKANN_TORCH_VERSION TORCH_VERSION
#endif

CString ANN_CurrentExceptionText() {
  try {
    // Rethrows the exception being handled, so this must be called inside a catch block.
    throw;
  } catch (const c10::Error& e) {
    // c10::Error derives from std::exception and is caught first, so its text comes without the
    // backtrace.
    return CString(e.what_without_backtrace());
  } catch (const std::exception& e) {
    return CString(e.what());
  } catch (...) {
    return CString(L"unknown exception");
  }
}

// ---------------------------------------------------------------------------------------------
// Frame exports
// ---------------------------------------------------------------------------------------------

TWKANN_API bool TWKANN_InitLib(bool /*useGpu*/) {
  // This build runs on the CPU only: there is no driver to check and nothing to set up.
  return true;
}

TWKANN_API void TWKANN_GetTorchVersion(CString& out) {
  // Its boolean result is dropped; on an exception out keeps its earlier value.
  ANN_Guarded(L"TWKANN_GetTorchVersion", false, [&] {
    out = CString(TWKANN_TORCH_VERSION);
    return true;
  });
}

namespace {

void printTensor(std::ostream& out, const torch::Tensor& t) {
  at::print(out, t, 80);
  out << std::endl;
}

}  // namespace

// The prints go to standard output and, since a program without a console shows nothing there,
// also to the text viewer (through a file in the system's temporary folder).
TWKANN_API bool TWKANN_TestSGD() {
  return ANN_Guarded(L"TWKANN_TestSGD", false, [] {
    std::ostringstream out;
    torch::Tensor t = torch::full({10}, 3.0);
    // Ten elements viewed as shape 1 x 2 x 5.
    torch::Tensor v = t.view({1, 2, -1});
    printTensor(out, v);
    v = t.view({1, 2, -1});
    printTensor(out, v);
    // Shape 2 x 1 x 5, still sharing t's storage.
    torch::Tensor w = v.transpose(0, 1);
    printTensor(out, w);
    v[0] = 1;  // v and w are views of t's storage: both show the change
    printTensor(out, v);
    printTensor(out, w);
    torch::Tensor r = torch::randn({3, 4});
    torch::Tensor m = torch::zeros({3, 4}, torch::kBool);
    m[0][0] = true;
    m[2][3] = true;
    printTensor(out, r);
    // Boolean indexing picks r[0][0] and r[2][3] in row-major order, giving a one-dimensional
    // tensor of two values.
    printTensor(out, r.index({m}));
    const std::string text = out.str();
    std::cout << text << std::flush;
    std::error_code error;
    // A failed lookup sets error instead of throwing, and an empty folder is passed on then.
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    PR_NotepadExeOpenString(error ? L"" : CString::fromUtf8(folder.string()).GetString(),
                            CString::fromUtf8(text).GetString());
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// Device, seeds, archives
// ---------------------------------------------------------------------------------------------

torch::Device* ANN_ChooseDevice(bool useGpu) {
  // A GPU request needs the user's confirmation; a refusal gives nullptr.
  if (useGpu && !PR_AskYesNo(L"CUDA is not available.\nProceed anyway?")) return nullptr;
  // The CPU is always used; the caller owns the device, which is nullptr if allocation fails.
  return new (std::nothrow) torch::Device(torch::kCPU, 0);
}

// A fixed seed makes the tensor library's random initialisation repeat from run to run.
void ANN_SeedGenerators() { torch::manual_seed(1234); }

void ANN_SaveModule(const torch::nn::Module& module, const wchar_t* path) {
  torch::serialize::OutputArchive archive;
  module.save(archive);
  archive.save_to(ANN_NarrowPath(path));
}

namespace {

void loadStrict(torch::serialize::InputArchive& archive, torch::nn::Module& module, const std::string& prefix) {
  // Copying into parameters that need gradients would be refused by autograd outside a no-grad
  // scope.
  torch::NoGradGuard noGrad;
  std::set<std::string> expected;
  auto readInto = [&](const std::string& key, torch::Tensor& target, bool buffer) {
    expected.insert(key);
    torch::Tensor stored;
    if (!archive.try_read(key, stored, buffer))
      TORCH_CHECK(false, "Missing tensor '", prefix, key, "' in the model archive");
    // Shape and scalar type must match exactly; copy_ writes into the existing tensor, keeping its
    // device and the references optimizers hold to it.
    TORCH_CHECK(stored.sizes() == target.sizes() && stored.scalar_type() == target.scalar_type(), "Tensor '", prefix,
                key, "' of the model archive has shape ", stored.sizes(), " ", stored.scalar_type(),
                "; the network expects ", target.sizes(), " ", target.scalar_type());
    target.copy_(stored);
  };
  // Own parameters and buffers only; children are loaded by the recursion below, with the prefix
  // extended to "child." for messages.
  for (auto& p : module.named_parameters(false)) readInto(p.key(), p.value(), false);
  // Undefined buffers have nothing to load and are not expected.
  for (auto& b : module.named_buffers(false))
    if (b.value().defined()) readInto(b.key(), b.value(), true);
  // Modules without parameters or buffers (dropout, activations) hold nothing to load: an archive
  // may have them or not.
  auto holdsTensors = [](const torch::nn::Module& m) {
    return !m.parameters(true).empty() || !m.buffers(true).empty();
  };
  for (auto& child : module.named_children()) {
    expected.insert(child.key());
    torch::serialize::InputArchive sub;
    if (!archive.try_read(child.key(), sub)) {
      TORCH_CHECK(!holdsTensors(*child.value()), "Missing module '", prefix, child.key(), "' in the model archive");
      continue;
    }
    loadStrict(sub, *child.value(), prefix + child.key() + ".");
  }
  // Any other key must be an empty sub-archive; a tensor or a sub-archive with content the network
  // lacks is refused.
  for (const std::string& key : archive.keys()) {
    if (expected.count(key)) continue;
    torch::serialize::InputArchive sub;
    TORCH_CHECK(archive.try_read(key, sub) && sub.keys().empty(), "The model archive holds '", prefix, key,
                "', which the network does not have");
  }
}

}  // namespace

void ANN_LoadArchive(torch::serialize::InputArchive& archive, const wchar_t* path) {
  // The archive's records and checksums are checked before the tensor library reads it, and a
  // fault is thrown as its text.
  const CString fault = ANN_ModelArchiveFault(path);
  TORCH_CHECK(fault.IsEmpty(), fault.toUtf8());
  archive.load_from(ANN_NarrowPath(path));
}

void ANN_LoadModuleStrict(torch::nn::Module& module, const wchar_t* path) {
  torch::serialize::InputArchive archive;
  ANN_LoadArchive(archive, path);
  loadStrict(archive, module, "");
}

void ANN_LoadModuleStrict(torch::nn::Module& module, torch::serialize::InputArchive& archive) {
  loadStrict(archive, module, "");
}

// path is a chain of keys: {"conv1", "weight"} opens sub-archive conv1 and reads its tensor
// weight.
bool ANN_ArchiveTensor(torch::serialize::InputArchive& archive, const std::vector<std::string>& path,
                       torch::Tensor* tensor) {
  if (path.empty() || !tensor) return false;
  if (path.size() == 1) {
    // Read into a tensor of its own: reading into a defined one would write into it.
    torch::Tensor read;
    // Tried first as a parameter, then as a buffer; on false *tensor is left as it was.
    if (!archive.try_read(path[0], read, false) && !archive.try_read(path[0], read, true)) return false;
    *tensor = read;
    return true;
  }
  torch::serialize::InputArchive sub;
  if (!archive.try_read(path[0], sub)) return false;
  return ANN_ArchiveTensor(sub, std::vector<std::string>(path.begin() + 1, path.end()), tensor);
}

int64_t ANN_ParameterCount(const torch::nn::Module& module) {
  int64_t n = 0;
  // parameters() includes every submodule, so the count covers the whole network.
  for (const auto& p : module.parameters()) n += p.numel();
  return n;
}

void ANN_ClearGradients(torch::optim::Optimizer& optimizer) {
  for (auto& group : optimizer.param_groups())
    for (auto& p : group.params()) p.mutable_grad() = torch::Tensor();
}

void ANN_SetLearningRate(torch::optim::Optimizer& optimizer, double lr) {
  for (auto& group : optimizer.param_groups()) group.options().set_lr(lr);
}

double ANN_LearningRate(const torch::optim::Optimizer& optimizer) {
  // The rate of the first group; 0 when the optimizer has no groups.
  return optimizer.param_groups().empty() ? 0.0 : optimizer.param_groups()[0].options().get_lr();
}

// ---------------------------------------------------------------------------------------------
// Shared training helpers
// ---------------------------------------------------------------------------------------------

ANN_ClassLossTensors& ANN_ClassLoss() {
  // One table for the whole process; each ANN_MakeClassLossTables call replaces it.
  static ANN_ClassLossTensors tensors;
  return tensors;
}

void ANN_ReleaseClassLossTables() { ANN_ClassLoss() = ANN_ClassLossTensors{}; }

bool ANN_MakeClassLossTables(const ANNCLASSLOSS* table, int n, const torch::Device& device) {
  // Released first, so a refused table leaves no old one in use.
  ANN_ReleaseClassLossTables();
  if (!table || n < 1 || n > 256) return false;
  std::vector<double> fields[4];
  double sum = 0;
  for (int c = 0; c < n; ++c) {
    fields[0].push_back(table[c].Weight);
    fields[1].push_back(table[c].FPcoef);
    fields[2].push_back(table[c].FNcoef);
    fields[3].push_back(table[c].Exponent);
    sum += table[c].Weight;
  }
  if (!(sum > 0)) return false;  // normalising a zero sum would divide by zero
  // Only the weights are normalised to sum 1 (weights 1 and 3 become 0.25 and 0.75); the other
  // three fields stay as given.
  for (double& w : fields[0]) w /= sum;
  auto make = [&](const std::vector<double>& v) {
    // Each field becomes a 1 x n double tensor on the device, in the order weight, FP coefficient,
    // FN coefficient, exponent.
    return torch::tensor(v, torch::kDouble).view({1, n}).to(device);
  };
  ANN_ClassLoss() = {make(fields[0]), make(fields[1]), make(fields[2]), make(fields[3])};
  return true;
}

torch::Tensor ANN_MakeClassWeights(const float* weights, int n, const torch::Device& device, int typeCode) {
  if (n < 1 || n > 256) return {};
  const auto type = typeCode == TORCHDT_FLOAT32 ? torch::kFloat : torch::kDouble;
  // Null weights give every class weight 1.
  if (!weights) return torch::ones({n}, torch::TensorOptions(type).device(device));
  float scaled[256];
  float sum = 0;
  for (int c = 0; c < n; ++c) sum += weights[c];
  if (!(sum > 0)) return {};
  // Scales the weights to sum to n. Example: n 3 with weights 1, 1, 2 (sum 4) gives s 0.75 and
  // 0.75, 0.75, 1.5.
  const float s = float(n) / sum;
  for (int c = 0; c < n; ++c) scaled[c] = weights[c] * s;
  // from_blob wraps the stack array, and .to may return that same tensor, so clone gives storage
  // that outlives scaled.
  return torch::from_blob(scaled, {n}, torch::kFloat).to(type).to(device).clone();
}

std::unique_ptr<std::stringstream> ANN_SaveSnapshot(torch::nn::Module& model, torch::optim::Optimizer& optimizer) {
  torch::serialize::OutputArchive archive, modelArchive, optimizerArchive;
  model.save(modelArchive);
  optimizer.save(optimizerArchive);
  archive.write("model", modelArchive);
  archive.write("optimizer", optimizerArchive);
  auto stream = std::make_unique<std::stringstream>();
  // Model and optimizer state go into one in-memory archive under the keys "model" and
  // "optimizer".
  archive.save_to(*stream);
  return stream;
}

void ANN_RestoreSnapshot(std::stringstream& stream, torch::nn::Module& model, torch::optim::Optimizer& optimizer) {
  // Clearing the stream's state flags and rewinding let the same snapshot be restored again after
  // an earlier read.
  stream.clear();
  stream.seekg(0);
  torch::serialize::InputArchive archive, modelArchive, optimizerArchive;
  archive.load_from(stream);
  archive.read("model", modelArchive);
  archive.read("optimizer", optimizerArchive);
  model.load(modelArchive);
  optimizer.load(optimizerArchive);
}

std::pair<torch::Tensor, torch::Tensor> ANN_SoftDiceLoss(const torch::Tensor& logits, const torch::Tensor& target) {
  // Channel 1 of the softmax is the foreground probability; target is reshaped to its shape and
  // type.
  const torch::Tensor p = torch::softmax(logits, 1).select(1, 1);
  const torch::Tensor t = target.reshape(p.sizes()).to(p.scalar_type());
  // Soft Dice 2·Σ(p·t)/(Σp + Σt); the first value returned is the loss, 1 - dice.
  const torch::Tensor dice = 2 * (p * t).sum() / (p.sum() + t.sum());
  return {1 - dice, dice};
}

double ANN_BatchDice(const std::function<torch::Tensor(const torch::Tensor&)>& forward, const torch::Device& device,
                     torch::ScalarType type, int d1, int d2, int d3, int storageType, void* imageStage,
                     void* labelStage, void* const* images, void* const* labels, int64_t n) {
  const int64_t elements = int64_t(d1) * d2 * d3;
  const int64_t bytes = elements * VA_TorchDataSize(storageType);
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Each sample is copied into writable stage buffers, which from_blob wraps. Labels are taken
    // to have the images' element count and storage type.
    std::memcpy(imageStage, images[i], size_t(bytes));
    std::memcpy(labelStage, labels[i], size_t(bytes));
    const auto storage = storageType == TORCHDT_FLOAT32 ? torch::kFloat : torch::kDouble;
    // The data is laid out with d1 fastest, so the shape is 1 x 1 x d3 x d2 x d1.
    const torch::Tensor x = torch::from_blob(imageStage, {1, 1, d3, d2, d1}, storage).to(type).to(device);
    const torch::Tensor y = torch::from_blob(labelStage, {1, 1, d3, d2, d1}, storage).to(type).to(device);
    const torch::Tensor p = torch::softmax(forward(x), 1).select(1, 1);
    // A voxel counts as foreground when its probability exceeds 0.5; the hard Dice of each sample
    // is averaged over n.
    const torch::Tensor pred = (p > 0.5).to(torch::kFloat);
    const torch::Tensor label = y.select(1, 0).to(torch::kFloat);
    sum += (2 * (pred * label).sum() / (pred.sum() + label.sum())).item<double>();
  }
  return sum / double(n);
}

void ANN_InitParamsXavier(torch::nn::Module& module) {
  torch::NoGradGuard noGrad;
  // Only tensors of two or more dimensions (weights) are reset; biases keep their initial values.
  for (auto& p : module.parameters())
    if (p.dim() >= 2) torch::nn::init::xavier_uniform_(p, 1.0);
}

int ANN_SizeTensorThreads() {
  static std::once_flag interop;
  std::call_once(interop, [] {
    try {
      // The inter-op pool can be sized only once, before it starts, so this is tried once per
      // process.
      at::set_num_interop_threads(1);
    } catch (const c10::Error&) {
      // Already started or set by the host process: left as it is.
    }
  });
  const int threads = ANN_FreeCores();
  // The intra-op thread count follows the cores free at each call.
  if (at::get_num_threads() != threads) at::set_num_threads(threads);
  return threads;
}

void ANN_ParallelStep(const std::function<void()>& task0, const std::function<void()>& task1, bool concurrent) {
  try {
    if (concurrent) {
      // Task 1 runs on this thread, which may pump events while it works (Esc); task 0 beside it.
      tbb::task_group group;
      group.run(task0);
      try {
        task1();
      } catch (...) {
        // Waits for task0 before rethrowing, so it never runs on after this frame has left.
        group.wait();
        throw;
      }
      group.wait();
    } else {
      task0();
      task1();
    }
  } catch (...) {
    // The queued messages of either task are shown before the exception travels on.
    ANN_FlushDeferredMessages();
    throw;
  }
  ANN_FlushDeferredMessages();
}

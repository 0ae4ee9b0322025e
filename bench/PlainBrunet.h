// The network library's BRUNET2D (residual, no categories) written as plain torch::nn modules with
// a hand-written forward: the peer the benchmarks set the library against, of the same size.
#pragma once

#include <torch/torch.h>

#include <string>
#include <tuple>
#include <vector>

namespace twk::bench {

// The plain network: the same layers, registered flatly, and one forward written out.
struct PlainUNet : torch::nn::Module {
  // Each block runs two 3x3 convolutions, each followed by instance norm, then adds a residual; eq
  // stays null unless the channel counts differ.
  struct Block {
    torch::nn::Conv2d c1{nullptr}, c2{nullptr}, eq{nullptr};
    torch::nn::InstanceNorm2d n1{nullptr}, n2{nullptr};
  };
  std::vector<Block> blocks;
  torch::nn::Conv2d start{nullptr}, final{nullptr};

  // Registers the block's layers under the prefix "b<i>_". A padding of k/2 keeps the height and
  // width for odd k: 1 for 3x3, 0 for 1x1.
  Block block(int i, int in, int out) {
    Block b;
    auto conv = [](int a, int o, int k) { return torch::nn::Conv2d(torch::nn::Conv2dOptions(a, o, k).padding(k / 2)); };
    const std::string p = "b" + std::to_string(i) + "_";
    b.c1 = register_module(p + "c1", conv(in, out, 3));
    b.c2 = register_module(p + "c2", conv(out, out, 3));
    b.n1 = register_module(p + "n1", torch::nn::InstanceNorm2d(torch::nn::InstanceNorm2dOptions(out).affine(true)));
    b.n2 = register_module(p + "n2", torch::nn::InstanceNorm2d(torch::nn::InstanceNorm2dOptions(out).affine(true)));
    // Without eq, run adds x directly, which needs in == out.
    if (in != out) b.eq = register_module(p + "eq", conv(in, out, 1));
    return b;
  }
  PlainUNet(int inChannels, int classes, int base) {
    const int B = base;
    start = register_module("start", torch::nn::Conv2d(torch::nn::Conv2dOptions(inChannels, B, 1)));
    // Blocks 0-3 go down, 4 is the bottom, and 5-8 go up. Each up block's input counts the skip it
    // is concatenated with: block 5 takes 16B + 16B = 32B, and block 6 takes 8B + 8B = 16B.
    const int io[9][2] = {{B, 2 * B}, {2 * B, 4 * B}, {4 * B, 8 * B}, {8 * B, 16 * B}, {16 * B, 16 * B},
                          {32 * B, 8 * B}, {16 * B, 4 * B}, {8 * B, 2 * B}, {4 * B, B}};
    for (int i = 0; i < 9; ++i) blocks.push_back(block(i, io[i][0], io[i][1]));
    final = register_module("final", torch::nn::Conv2d(torch::nn::Conv2dOptions(B, classes, 1)));
  }
  static torch::Tensor run(Block& b, const torch::Tensor& x) {
    torch::Tensor y = torch::silu(b.n1(b.c1(x)));
    y = b.n2(b.c2(y));
    return torch::silu(y + (b.eq ? b.eq(x) : x));
  }
  torch::Tensor forward(const torch::Tensor& x) {
    torch::Tensor h = start(x);
    torch::Tensor skips[4], indices[4];
    for (int i = 0; i < 4; ++i) {
      skips[i] = run(blocks[size_t(i)], h);
      // Halves the size with a 2x2 pool and keeps the argmax indices for unpooling. Odd sizes are
      // floored.
      std::tie(h, indices[i]) = at::max_pool2d_with_indices(skips[i], {2, 2}, {2, 2}, {0, 0}, {1, 1}, false);
    }
    h = run(blocks[4], h);
    for (int i = 0; i < 4; ++i) {
      const torch::Tensor& s = skips[3 - i];
      // Unpools to the skip's exact size, so that cat matches after a floored pool.
      h = at::max_unpool2d(h, indices[3 - i], {s.size(2), s.size(3)});
      h = run(blocks[size_t(5 + i)], torch::cat({h, s}, 1));
    }
    return final(h);
  }
};

}  // namespace twk::bench

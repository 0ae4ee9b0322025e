// The one source of a precompiled-header target (cmake/TwkTargets.cmake): the target exists to
// build the header once for every target that reuses it; this object is linked nowhere.
namespace twk_pch_anchor {
}

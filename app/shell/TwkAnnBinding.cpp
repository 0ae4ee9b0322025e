/*
 * Holds the process-wide TwkANN entry record; loaded means its module is set.
 */
#include "TwkAnnBinding.h"

namespace {

TW_TWKANN g_twkAnn;

}  // namespace

TW_TWKANN& TW_TwkAnn() { return g_twkAnn; }

bool TW_TwkANNLoaded() { return g_twkAnn.module != nullptr; }

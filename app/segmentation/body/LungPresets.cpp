/*
 * Builds the lung and trachea parameter pairs of the four lung presets. common() returns one pair
 * holding the shared values, and TW_InitLungSegDefaults copies that pair into each global record,
 * then overrides a few fields per preset. A namespace-scope constant runs the init during static
 * initialisation. Calling the init again later resets all four records to these defaults and
 * discards any edited values.
 */
#include "LungPresets.h"

TW_LUNGSEGPRESET g_LungSegParms;
TW_LUNGSEGPRESET g_MriLung4dParms;
TW_LUNGSEGPRESET g_MriLungSliceParms;
TW_LUNGSEGPRESET g_LungSegCurrentTimeParms;

namespace {

// The values the presets share; each preset then sets its own.
TW_LUNGSEGPRESET common() {
  TW_LUNGSEGPRESET p;
  VA_SEGLUNG4D& l = p.lung;
  l.nonuniformityCorrection = 0;
  l.biasFieldPrecision = 50.0;
  l.smoothRadius = 8.0;
  l.airThreshold = 1000.0;
  l.internal0 = 40.0;
  l.internal1 = 0;
  // Every byte of both internal arrays is zeroed; any field not assigned here keeps whatever the
  // record's construction gives it.
  for (uint8_t& b : l.internal2) b = 0;
  l.bodyFilterRadius = 100.0;
  l.bodyFilterThreshold = 0.001;
  for (uint8_t& b : l.internal3) b = 0;
  l.internal4 = 3;
  l.lungSplit = 15.0;
  l.internal5 = 6.0;
  l.internal6 = 6.0;
  l.minLungThickness = 6.0;
  l.correctFringes = 0;
  l.excludeTrachea = 1;
  l.outputLungMask = 1;
  VA_SEGTRACHEA4D& t = p.trachea;
  t.centralZoneWidth = 30.0;
  t.adaptiveFilterRadius = 10.0;
  t.filterThreshold = 0.1;
  t.minRadius = 5.0;
  t.outputTracheaMask = 0;
  return p;
}

}  // namespace

void TW_InitLungSegDefaults() {
  g_LungSegCurrentTimeParms = common();
  g_LungSegCurrentTimeParms.lung.biasFieldPrecision = 200.0;
  g_LungSegCurrentTimeParms.lung.smoothRadius = 4.0;
  g_LungSegCurrentTimeParms.lung.airThreshold = 10.0;

  g_LungSegParms = common();
  g_LungSegParms.lung.correctFringes = 1;

  g_MriLungSliceParms = common();
  g_MriLungSliceParms.lung.bodyFilterRadius = 400.0;
  g_MriLungSliceParms.lung.bodyFilterThreshold = 0.6;

  g_MriLung4dParms = common();
  g_MriLung4dParms.lung.nonuniformityCorrection = 1;
  g_MriLung4dParms.lung.correctFringes = 1;
  g_MriLung4dParms.trachea.outputTracheaMask = 1;
}

namespace {

// The records hold their defaults before the defaults step runs too.
const bool g_defaultsSet = (TW_InitLungSegDefaults(), true);

}  // namespace

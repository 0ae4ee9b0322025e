// Rewrites of a volume's dynamic coordinates that the view's commands make in place.
#include "volume/Vol.h"

#include "volume/VolumeCurves.h"

// Copies time point 0's echo, inversion, b-value, spin-lock, flip-angle and repetition values onto
// every later time point, so only each point's time still varies. Returns false without a frame or
// coordinates.
bool CVol::RemoveAllDynamicDimensionsExceptTime() {
  if (!frame || !dyn) return false;
  const DYNCRD first = dyn[0];
  for (int t = 1; t < T(); ++t) {
    DYNCRD& d = dyn[t];
    d.echoTime = first.echoTime;
    d.inversionTime = first.inversionTime;
    d.bValue = first.bValue;
    d.spinLockTime = first.spinLockTime;
    d.flipAngle = first.flipAngle;
    d.repetitionTime = first.repetitionTime;
  }
  return true;
}

// Only for an echo-time series: each point's echo time moves into its spin-lock time, and every
// echo time becomes point 0's, so the series then varies by spin-lock time.
bool CVol::DynDimReplaceEchoTimeByTSL() {
  if (!frame || !dyn || VA_GetDynType(dyn, T()) != DYN_ECHO_TIME) return false;
  const double firstEcho = dyn[0].echoTime;
  for (int t = 0; t < T(); ++t) {
    dyn[t].spinLockTime = dyn[t].echoTime;
    dyn[t].echoTime = firstEcho;
  }
  return true;
}

#pragma once
// The lung and trachea parameter records of the lung workflows, as preset pairs (the rows pass
// one pair): CT ("Lung segmentation", "Segment Lung Muscle and Fat"), MR 4D ("Segment lung from
// 4D MRI"), MR single slice ("Segment lung from Single Slice 4D MRI") and MR current time point
// ("Segment Lungs On Current Timepoint"). The "Lung and Trachea Segmentation 4D" dialog edits
// them in place; they keep the last confirmed values until the program exits.
#include "roi/LungSegRecords.h"

struct TW_LUNGSEGPRESET {
  VA_SEGLUNG4D lung;
  VA_SEGTRACHEA4D trachea;
};

extern TW_LUNGSEGPRESET g_LungSegParms;              // CT
extern TW_LUNGSEGPRESET g_MriLung4dParms;            // MR 4D
extern TW_LUNGSEGPRESET g_MriLungSliceParms;         // MR single slice
extern TW_LUNGSEGPRESET g_LungSegCurrentTimeParms;   // MR current time point

// The defaults of the eight records (the program's defaults step).
void TW_InitLungSegDefaults();

#pragma once
// The facts of a DICOM record that its header block decides, compared field by field: the stored
// header tests check that a record read another way (from the stored block, shared within a load)
// holds what reading the block gives.

#include <gtest/gtest.h>

#include <cstring>

#include "DicomRec.h"

inline void ExpectSameHeaderFacts(const DICOMREC& a, const DICOMREC& b) {
  EXPECT_EQ(a.header, b.header);
  EXPECT_EQ(a.patientName, b.patientName);
  EXPECT_EQ(a.seriesInstanceUid, b.seriesInstanceUid);
  EXPECT_EQ(a.sopInstanceUid, b.sopInstanceUid);
  EXPECT_EQ(a.transferSyntaxUid, b.transferSyntaxUid);
  EXPECT_EQ(a.instanceNumber, b.instanceNumber);
  EXPECT_EQ(a.temporalPosition, b.temporalPosition);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.bitsAllocated, b.bitsAllocated);
  EXPECT_EQ(a.sliceZ, b.sliceZ);
  EXPECT_EQ(0, std::memcmp(a.imagePosition, b.imagePosition, sizeof a.imagePosition));
  EXPECT_EQ(0, std::memcmp(a.orientation, b.orientation, sizeof a.orientation));
  EXPECT_EQ(0, std::memcmp(a.pixelSpacing, b.pixelSpacing, sizeof a.pixelSpacing));
  EXPECT_EQ(0, std::memcmp(&a.dyn, &b.dyn, sizeof a.dyn));
  EXPECT_EQ(a.dynStored, b.dynStored);
  EXPECT_EQ(a.rescaleSlope, b.rescaleSlope);
  EXPECT_EQ(a.acquisitionSeconds, b.acquisitionSeconds);
}

#pragma once
// The facts of a DICOM record that its header block decides, compared field by field: the stored
// header tests check that a record read another way (from the stored block, shared within a load)
// holds what reading the block gives.

#include <gtest/gtest.h>

#include <cstring>

#include "DicomRec.h"

// Every fact that a header block decides, bit for bit.
inline void ExpectSameRecordFacts(const DICOMREC& a, const DICOMREC& b) {
  for (auto field : {&DICOMREC::patientName, &DICOMREC::patientId, &DICOMREC::patientBirthDate, &DICOMREC::patientSex,
                     &DICOMREC::studyInstanceUid, &DICOMREC::studyDate, &DICOMREC::studyTime,
                     &DICOMREC::studyDescription, &DICOMREC::seriesInstanceUid, &DICOMREC::seriesDescription,
                     &DICOMREC::modality, &DICOMREC::protocolName, &DICOMREC::acquisitionTime,
                     &DICOMREC::sopInstanceUid, &DICOMREC::unit, &DICOMREC::imageType, &DICOMREC::manufacturer,
                     &DICOMREC::transferSyntaxUid, &DICOMREC::sopClassUid, &DICOMREC::frameOfReferenceUid,
                     &DICOMREC::imageComments, &DICOMREC::derivedKind})
    EXPECT_EQ(a.*field, b.*field);
  for (auto field : {&DICOMREC::seriesNumber, &DICOMREC::instanceNumber, &DICOMREC::acquisitionNumber,
                     &DICOMREC::bitsAllocated, &DICOMREC::numberOfFrames, &DICOMREC::pixelRepresentation,
                     &DICOMREC::temporalPosition, &DICOMREC::samplesPerPixel, &DICOMREC::temporalPositionIndex,
                     &DICOMREC::inStackPosition, &DICOMREC::mosaicImages})
    EXPECT_EQ(a.*field, b.*field);
  auto sameBits = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  for (auto field : {&DICOMREC::sliceZ, &DICOMREC::sliceThickness, &DICOMREC::spacingBetweenSlices,
                     &DICOMREC::echoTime, &DICOMREC::inversionTime, &DICOMREC::repetitionTime, &DICOMREC::flipAngle,
                     &DICOMREC::bValue, &DICOMREC::triggerTime, &DICOMREC::acquisitionSeconds,
                     &DICOMREC::rescaleSlope, &DICOMREC::rescaleIntercept, &DICOMREC::windowCenter,
                     &DICOMREC::windowWidth, &DICOMREC::acquisitionDateTime, &DICOMREC::frameReferenceTime,
                     &DICOMREC::frameDuration})
    EXPECT_TRUE(sameBits(a.*field, b.*field)) << a.*field << " vs " << b.*field;
  EXPECT_EQ(0, std::memcmp(a.pixelSpacing, b.pixelSpacing, sizeof a.pixelSpacing));
  EXPECT_EQ(0, std::memcmp(a.imagePosition, b.imagePosition, sizeof a.imagePosition));
  EXPECT_EQ(0, std::memcmp(a.orientation, b.orientation, sizeof a.orientation));
  EXPECT_EQ(0, std::memcmp(a.gradientDirection, b.gradientDirection, sizeof a.gradientDirection));
  EXPECT_EQ(0, std::memcmp(&a.dyn, &b.dyn, sizeof a.dyn));
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.dynStored, b.dynStored);
  EXPECT_EQ(a.modalityLut, b.modalityLut);
  EXPECT_EQ(a.floatPixels, b.floatPixels);
  EXPECT_EQ(a.dimensionIndex, b.dimensionIndex);
}

// The same header block and every fact it decides.
inline void ExpectSameHeaderFacts(const DICOMREC& a, const DICOMREC& b) {
  EXPECT_EQ(a.header, b.header);
  ExpectSameRecordFacts(a, b);
}

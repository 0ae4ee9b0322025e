/*
 * Builds the DICOM header for one slice and time point of a volume that is being written.
 * sliceHeader starts from the record's stored header block; failing that, it reads the record's
 * file, and failing that, it builds a header with basicHeader from the volume and the record's
 * facts. It then removes the pixel and frame elements and overwrites size, geometry, numbering and
 * dynamic coordinates from the volume. A HeaderContext passed to every call keeps the study,
 * series and frame-of-reference UIDs made on first need, so slices without their own UIDs share
 * them.
 */
#include "dicom/DicomWrite.h"

#include <algorithm>
#include <cmath>

#include "volume/Vol.h"
#include "paths/FilePaths.h"

namespace twk::dcm {

namespace {

// Makes the UID on first use and stores it in the context, so every later header built with the
// same context gets the same study, series or frame-of-reference UID.
std::string orFresh(std::string& uid) {
  if (uid.empty()) uid = newUid();
  return uid;
}

// A header may come from a source file, so this removes its pixel data, frame count, frame
// increment pointer and the other listed elements. The header written for one slice then carries
// none of the source's pixels or multi-frame description.
void dropFrameElements(DcmItem* d) {
  d->findAndDeleteElement(DCM_PixelData);
  d->findAndDeleteElement(DcmTagKey(0x7FE0, 0x0008));
  d->findAndDeleteElement(DcmTagKey(0x7FE0, 0x0009));
  d->findAndDeleteElement(DCM_NumberOfFrames);
  d->findAndDeleteElement(DCM_FrameIncrementPointer);
  d->findAndDeleteElement(DcmTagKey(0x5200, 0x9229));
  d->findAndDeleteElement(DcmTagKey(0x5200, 0x9230));
  d->findAndDeleteElement(DcmTagKey(0xFFFC, 0xFFFC));
}

// A header made from the volume (and the facts of a record without a header).
std::unique_ptr<DcmFileFormat> basicHeader(const CVol& vol, const DICOMREC* rec, HeaderContext& ctx) {
  auto file = std::make_unique<DcmFileFormat>();
  DcmDataset* d = file->getDataset();
  d->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
  // The record's modality text wins over the volume's. The code is then derived again from that
  // text so the SOP class follows it: a record saying "PT" in an MR volume gets the PET storage
  // class. A text other than CT, MR or PT keeps the volume's code.
  const std::string modality = rec && !rec->modality.IsEmpty() ? rec->modality.toUtf8() : modalityText(vol.modality);
  int code = vol.modality;
  if (modality == "CT") code = MODALITY_CT;
  else if (modality == "MR") code = MODALITY_MR;
  else if (modality == "PT") code = MODALITY_PET;
  putText(d, DCM_SOPClassUID, rec && !rec->sopClassUid.IsEmpty() ? rec->sopClassUid.toUtf8() : imageSopClass(code));
  // A record without a SOP instance UID gets a new one on each call, unlike the study, series and
  // frame UIDs, which the context shares.
  putText(d, DCM_SOPInstanceUID, rec && !rec->sopInstanceUid.IsEmpty() ? rec->sopInstanceUid.toUtf8() : newUid());
  putText(d, DCM_StudyInstanceUID, rec && !rec->studyInstanceUid.IsEmpty() ? rec->studyInstanceUid.toUtf8() : orFresh(ctx.studyUid));
  putText(d, DCM_SeriesInstanceUID, rec && !rec->seriesInstanceUid.IsEmpty() ? rec->seriesInstanceUid.toUtf8() : orFresh(ctx.seriesUid));
  putText(d, DCM_FrameOfReferenceUID, rec && !rec->frameOfReferenceUid.IsEmpty() ? rec->frameOfReferenceUid.toUtf8() : orFresh(ctx.frameUid));
  putText(d, DCM_Modality, modality);
  putText(d, DCM_ImageType, "DERIVED\\SECONDARY");
  putWide(d, DCM_PatientName, rec ? rec->patientName : CString());
  putWide(d, DCM_PatientID, rec ? rec->patientId : CString());
  putWide(d, DCM_PatientBirthDate, rec ? rec->patientBirthDate : CString());
  putWide(d, DCM_PatientSex, rec ? rec->patientSex : CString());
  putWide(d, DCM_StudyDate, rec ? rec->studyDate : CString());
  putWide(d, DCM_StudyTime, rec ? rec->studyTime : CString());
  putWide(d, DCM_StudyDescription, rec ? rec->studyDescription : CString());
  // Without a series description, the title of the volume's name is used instead.
  putWide(d, DCM_SeriesDescription, rec && !rec->seriesDescription.IsEmpty() ? rec->seriesDescription
                                                                              : PR_GetFileTitleName(vol.name));
  putWide(d, DCM_ProtocolName, rec ? rec->protocolName : CString());
  putText(d, DCM_SeriesNumber, std::to_string(rec ? rec->seriesNumber : 1));
  if (rec && !rec->acquisitionTime.IsEmpty()) putWide(d, DCM_AcquisitionTime, rec->acquisitionTime);
  // Rescale type "HU" is set only for CT volumes that have a unit.
  if (!vol.unit.IsEmpty() && code == MODALITY_CT) putText(d, DCM_RescaleType, "HU");
  putText(d, DCM_PatientPosition, "HFS");
  // The pixel format is always one sample, 16 bits stored, unsigned, MONOCHROME2, whatever the
  // volume's voxel kind.
  d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  putText(d, DCM_PhotometricInterpretation, "MONOCHROME2");
  d->putAndInsertUint16(DCM_BitsAllocated, 16);
  d->putAndInsertUint16(DCM_BitsStored, 16);
  d->putAndInsertUint16(DCM_HighBit, 15);
  d->putAndInsertUint16(DCM_PixelRepresentation, 0);
  return file;
}

}  // namespace

const char* modalityText(int modality) {
  switch (modality) {
    case MODALITY_CT: return "CT";
    case MODALITY_MR: return "MR";
    case MODALITY_PET: return "PT";
    default: return "OT";
  }
}

const char* imageSopClass(int modality) {
  switch (modality) {
    case MODALITY_CT: return UID_CTImageStorage;
    case MODALITY_MR: return UID_MRImageStorage;
    case MODALITY_PET: return UID_PositronEmissionTomographyImageStorage;
    default: return UID_SecondaryCaptureImageStorage;
  }
}

// Returns the stored position of slice z when the volume has positions and a frame and z is in
// range. Otherwise it steps from the first position (or the origin when there are no positions)
// along the slice normal by z times the slice spacing. For example, first position z = -100,
// normal (0, 0, 1), spacing 2.5 and z = 4 give z = -90.
DPOINT3D slicePosition(const CVol& vol, int z) {
  if (vol.imgPos && vol.frame && z >= 0 && z < vol.D()) return vol.imgPos[z];
  double n[3];
  sliceNormal(vol.orient, n);
  DPOINT3D p = vol.imgPos ? vol.imgPos[0] : DPOINT3D{};
  p.x += n[0] * vol.spc.z * z;
  p.y += n[1] * vol.spc.z * z;
  p.z += n[2] * vol.spc.z * z;
  return p;
}

std::unique_ptr<DcmFileFormat> sliceHeader(const CVol& vol, int t, int z, HeaderContext& ctx, bool writeAcquisition) {
  // Null when the volume has no frame; otherwise the caller owns the returned header.
  if (!vol.frame) return nullptr;
  const int D = vol.D(), T = vol.T();
  const int64_t i = int64_t(t) * D + z;
  // The record index is t * D + z, clamped to the last record, so a volume with fewer records than
  // slices reuses its last record for the rest; a single record serves every slice.
  const DICOMREC* rec = vol.dicom && vol.numDicom > 0 ? vol.dicom[std::min<int64_t>(i, vol.numDicom - 1)] : nullptr;
  std::unique_ptr<DcmFileFormat> file;
  // Header sources in order: the record's stored block, then the record's file (a failed read
  // falls through), then a header built from the volume.
  if (rec && !rec->header.empty()) file = fileFromBlock(rec->header);
  if (!file && rec && !rec->filePath.IsEmpty()) {
    file = std::make_unique<DcmFileFormat>();
    if (!loadFile(native(rec->filePath), *file, false, nullptr)) file.reset();
  }
  if (!file) file = basicHeader(vol, rec, ctx);
  DcmDataset* d = file->getDataset();
  dropFrameElements(d);

  // Size and geometry always come from the volume and overwrite the source header; sizes are
  // clamped to the 16-bit range of Rows and Columns.
  d->putAndInsertUint16(DCM_Rows, Uint16(std::clamp(vol.H(), 0, 65535)));
  d->putAndInsertUint16(DCM_Columns, Uint16(std::clamp(vol.W(), 0, 65535)));
  // Pixel Spacing lists the row spacing first, which is the y spacing, then x.
  const double spacing[2] = {vol.spc.y, vol.spc.x};
  putNumbers(d, DCM_PixelSpacing, spacing, 2);
  putNumbers(d, DCM_ImageOrientationPatient, vol.orient, 6);
  const DPOINT3D p = slicePosition(vol, z);
  const double position[3] = {p.x, p.y, p.z};
  putNumbers(d, DCM_ImagePositionPatient, position, 3);
  double n[3];
  sliceNormal(vol.orient, n);
  // The slice location is the position projected onto the slice normal.
  putNumber(d, DCM_SliceLocation, p.x * n[0] + p.y * n[1] + p.z * n[2]);
  double thickness = 0;
  // A positive thickness already in the header is kept; otherwise the slice spacing is written.
  if (!getNumber(d, DCM_SliceThickness, thickness) || thickness <= 0) putNumber(d, DCM_SliceThickness, vol.spc.z);
  putNumber(d, DCM_SpacingBetweenSlices, vol.spc.z);
  // Instance numbers run from 1 to D x T in volume order.
  putText(d, DCM_InstanceNumber, std::to_string(i + 1));
  if (T > 1) {
    putText(d, DCM_TemporalPositionIdentifier, std::to_string(t + 1));
    putText(d, DCM_NumberOfTemporalPositions, std::to_string(T));
  }
  std::string text;
  // A modality already in the header is kept.
  if (!getText(d, DCM_Modality, text)) putText(d, DCM_Modality, modalityText(vol.modality));

  // Dynamic coordinates are written only for time points that have coordinates.
  if (vol.dyn && t < T) {
    const DYNCRD& dyn = vol.dyn[t];
    putStoredDyn(d, dyn);
    if (writeAcquisition) {
      double present = 0;
      auto write = [&](const DcmTagKey& key, double value, double scale) {
        if (value == VOID_VALUE || !std::isfinite(value)) return;
        // Zero is written only over an element the header already has, so a zero never adds an
        // element the source lacked; present only receives the existing value for this test.
        if (value == 0 && !getNumber(d, key, present)) return;
        putNumber(d, key, value * scale);
      };
      // Times are held in seconds and written in milliseconds, so 0.03 s becomes 30.
      write(DCM_EchoTime, dyn.echoTime, 1000.0);
      write(DCM_InversionTime, dyn.inversionTime, 1000.0);
      write(DCM_RepetitionTime, dyn.repetitionTime, 1000.0);
      write(DCM_FlipAngle, dyn.flipAngle, 1.0);
      // The b-value follows the same skip and zero rules and is written as a 64-bit float.
      if (dyn.bValue != VOID_VALUE && std::isfinite(dyn.bValue) && (dyn.bValue != 0 || getNumber(d, DcmTagKey(0x0018, 0x9087), present)))
        d->putAndInsertFloat64(DcmTagKey(0x0018, 0x9087), dyn.bValue);
    }
  }
  return file;
}

}  // namespace twk::dcm

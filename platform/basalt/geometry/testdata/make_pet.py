"""A dynamic PET series written by pydicom, with the SUV of every voxel by the hand formula.

    make_pet.py <folder> <decay correction> <injection time> <series time> [<folder> ...]

Each folder gets 2 time points of 2 slices of 6 x 5 (PT_<t>_<k>.dcm, 16-bit stored values with
rescale slope 0.5, activity in BQML) and expected.raw: the SUV (float64, t, z, y, x).
"""
import numpy as np
import sys, os, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
def secs(t): return int(t[0:2]) * 3600 + int(t[2:4]) * 60 + float(t[4:])
def make(folder, corr, inj, series_time):
  acq = ['233000', '000500'] if series_time == '233000' else ['101600', '102600']
  os.makedirs(folder, exist_ok=True)
  study, ser, frame = generate_uid(), generate_uid(), generate_uid()
  expected = []
  for t in range(2):
      for k in range(2):
          ds = Dataset(); meta = FileMetaDataset()
          meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.128'
          meta.MediaStorageSOPInstanceUID = generate_uid()
          meta.TransferSyntaxUID = ExplicitVRLittleEndian
          meta.ImplementationClassUID = '1.2.826.0.1.3680043.8.498.1'
          ds.file_meta = meta; ds.is_little_endian = True; ds.is_implicit_VR = False
          ds.SOPClassUID = meta.MediaStorageSOPClassUID; ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
          ds.Modality = 'PT'; ds.PatientName = 'Suv^Test'; ds.PatientID = 'SUV1'; ds.PatientWeight = 72.5
          ds.StudyInstanceUID = study; ds.SeriesInstanceUID = ser; ds.FrameOfReferenceUID = frame
          ds.StudyDate = '20240301'; ds.SeriesDate = '20240301'; ds.SeriesTime = series_time; ds.SeriesNumber = 5
          ds.SeriesDescription = 'PET dynamic'
          ri = Dataset(); ri.RadionuclideTotalDose = 370000000; ri.RadionuclideHalfLife = 6586.2
          ri.RadiopharmaceuticalStartTime = inj
          ds.RadiopharmaceuticalInformationSequence = Sequence([ri])
          ds.Units = 'BQML'; ds.DecayCorrection = corr
          ds.AcquisitionTime = acq[t]; ds.ContentTime = acq[t]
          ds.FrameReferenceTime = t * 600000; ds.ActualFrameDuration = 600000
          ds.TemporalPositionIdentifier = t + 1; ds.NumberOfTemporalPositions = 2
          ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]; ds.PixelSpacing = [2.0, 2.0]; ds.SliceThickness = 3.0
          ds.ImagePositionPatient = [-5.0, -4.0, 3.0 * k]; ds.InstanceNumber = t * 2 + k + 1
          y, x = np.mgrid[0:5, 0:6]
          a = (x * 7 + y * 13 + k * 31 + t * 5) % 1000 + 10
          ds.Rows, ds.Columns = 5, 6; ds.SamplesPerPixel = 1; ds.PhotometricInterpretation = 'MONOCHROME2'
          ds.BitsAllocated = 16; ds.BitsStored = 16; ds.HighBit = 15; ds.PixelRepresentation = 0
          ds.RescaleIntercept = 0; ds.RescaleSlope = 0.5
          ds.PixelData = a.astype(np.uint16).tobytes()
          ds.save_as(os.path.join(folder, 'PT_%d_%d.dcm' % (t, k)), write_like_original=False)
          ref = {'START': secs(series_time), 'NONE': secs(acq[t]), 'ADMIN': secs(inj)}[corr]
          if ref < secs(inj): ref += 86400
          expected.append(a * 0.5 * 72.5 * 1000 / (370000000 * 2 ** (-(ref - secs(inj)) / 6586.2)))
  np.array(expected, dtype=np.float64).tofile(os.path.join(folder, 'expected.raw'))
args = sys.argv[1:]
for i in range(0, len(args), 4):
  make(*args[i:i + 4])

#include "dicom/DicomDirWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcddirif.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcdicdir.h"
#include "dcmtk/dcmdata/dcdirrec.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcostrmf.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmdata/dcvrulup.h"
#include "dcmtk/dcmdata/dcwcache.h"

namespace fs = std::filesystem;

namespace twk::dicom {
namespace {

// The record type each SOP class takes in a DICOMDIR; any other class the profile takes is an image.
// (The retired stand-alone overlays, curves and look-up tables are not taken by the profile.)
E_DirRecType recordTypeOf(const std::string& sopClass) {
  static const std::unordered_map<std::string, E_DirRecType> types = [] {
    std::unordered_map<std::string, E_DirRecType> t;
    auto put = [&](E_DirRecType type, std::initializer_list<const char*> uids) {
      for (const char* uid : uids) t.emplace(uid, type);
    };
    put(ERT_SRDocument,
        {UID_BasicTextSRStorage, UID_EnhancedSRStorage, UID_ComprehensiveSRStorage, UID_Comprehensive3DSRStorage,
         UID_ExtensibleSRStorage, UID_ProcedureLogStorage, UID_MammographyCADSRStorage, UID_ChestCADSRStorage,
         UID_ColonCADSRStorage, UID_XRayRadiationDoseSRStorage, UID_RadiopharmaceuticalRadiationDoseSRStorage,
         UID_SpectaclePrescriptionReportStorage, UID_MacularGridThicknessAndVolumeReportStorage,
         UID_ImplantationPlanSRDocumentStorage, UID_AcquisitionContextSRStorage, UID_SimplifiedAdultEchoSRStorage,
         UID_PatientRadiationDoseSRStorage, UID_PerformedImagingAgentAdministrationSRStorage,
         UID_PlannedImagingAgentAdministrationSRStorage, UID_EnhancedXRayRadiationDoseSRStorage});
    put(ERT_Presentation,
        {UID_GrayscaleSoftcopyPresentationStateStorage, UID_ColorSoftcopyPresentationStateStorage,
         UID_PseudoColorSoftcopyPresentationStateStorage, UID_BlendingSoftcopyPresentationStateStorage,
         UID_XAXRFGrayscaleSoftcopyPresentationStateStorage, UID_GrayscalePlanarMPRVolumetricPresentationStateStorage,
         UID_CompositingPlanarMPRVolumetricPresentationStateStorage, UID_AdvancedBlendingPresentationStateStorage,
         UID_VolumeRenderingVolumetricPresentationStateStorage,
         UID_SegmentedVolumeRenderingVolumetricPresentationStateStorage,
         UID_MultipleVolumeRenderingVolumetricPresentationStateStorage, UID_BasicStructuredDisplayStorage});
    put(ERT_Waveform,
        {UID_TwelveLeadECGWaveformStorage, UID_GeneralECGWaveformStorage, UID_AmbulatoryECGWaveformStorage,
         UID_HemodynamicWaveformStorage, UID_CardiacElectrophysiologyWaveformStorage,
         UID_BasicVoiceAudioWaveformStorage, UID_GeneralAudioWaveformStorage, UID_ArterialPulseWaveformStorage,
         UID_RespiratoryWaveformStorage, UID_MultichannelRespiratoryWaveformStorage,
         UID_RoutineScalpElectroencephalogramWaveformStorage, UID_ElectromyogramWaveformStorage,
         UID_ElectrooculogramWaveformStorage, UID_SleepElectroencephalogramWaveformStorage,
         UID_BodyPositionWaveformStorage});
    put(ERT_RTDose, {UID_RTDoseStorage});
    put(ERT_RTStructureSet, {UID_RTStructureSetStorage});
    put(ERT_RTPlan, {UID_RTPlanStorage, UID_RTIonPlanStorage});
    put(ERT_RTTreatRecord, {UID_RTBeamsTreatmentRecordStorage, UID_RTBrachyTreatmentRecordStorage,
                            UID_RTTreatmentSummaryRecordStorage, UID_RTIonBeamsTreatmentRecordStorage});
    put(ERT_KeyObjectDoc, {UID_KeyObjectSelectionDocumentStorage});
    put(ERT_Registration, {UID_SpatialRegistrationStorage, UID_DeformableSpatialRegistrationStorage});
    put(ERT_Fiducial, {UID_SpatialFiducialsStorage});
    put(ERT_RawData, {UID_RawDataStorage});
    put(ERT_Spectroscopy, {UID_MRSpectroscopyStorage});
    put(ERT_EncapDoc, {UID_EncapsulatedPDFStorage, UID_EncapsulatedCDAStorage, UID_EncapsulatedSTLStorage,
                       UID_EncapsulatedOBJStorage, UID_EncapsulatedMTLStorage});
    put(ERT_ValueMap, {UID_RealWorldValueMappingStorage});
    put(ERT_HangingProtocol, {UID_HangingProtocolStorage});
    put(ERT_Stereometric, {UID_StereometricRelationshipStorage});
    put(ERT_Palette, {UID_ColorPaletteStorage});
    put(ERT_Surface, {UID_SurfaceSegmentationStorage});
    put(ERT_Measurement,
        {UID_LensometryMeasurementsStorage, UID_AutorefractionMeasurementsStorage, UID_KeratometryMeasurementsStorage,
         UID_SubjectiveRefractionMeasurementsStorage, UID_VisualAcuityMeasurementsStorage,
         UID_OphthalmicAxialMeasurementsStorage, UID_IntraocularLensCalculationsStorage,
         UID_OphthalmicVisualFieldStaticPerimetryMeasurementsStorage});
    put(ERT_Plan, {UID_RTBeamsDeliveryInstructionStorage, UID_RTBrachyApplicationSetupDeliveryInstructionStorage});
    put(ERT_SurfaceScan, {UID_SurfaceScanMeshStorage, UID_SurfaceScanPointCloudStorage});
    put(ERT_Tract, {UID_TractographyResultsStorage});
    put(ERT_Assessment, {UID_ContentAssessmentResultsStorage});
    put(ERT_Radiotherapy, {UID_RTPhysicianIntentStorage, UID_RTSegmentAnnotationStorage, UID_RTRadiationSetStorage,
                           UID_CArmPhotonElectronRadiationStorage});
    put(ERT_Annotation, {UID_MicroscopyBulkSimpleAnnotationsStorage});
    return t;
  }();
  const auto found = types.find(sopClass);
  return found == types.end() ? ERT_Image : found->second;
}

// The SOP classes whose records stand at the root, beside the patients, and the record each takes.
bool rootRecordTypeOf(const std::string& sopClass, E_DirRecType* type) {
  static const std::pair<const char*, E_DirRecType> kRoot[] = {
      {UID_HangingProtocolStorage, ERT_HangingProtocol},
      {UID_ColorPaletteStorage, ERT_Palette},
      {UID_GenericImplantTemplateStorage, ERT_Implant},
      {UID_ImplantAssemblyTemplateStorage, ERT_ImplantGroup},
      {UID_ImplantTemplateGroupStorage, ERT_ImplantAssy},
  };
  for (const auto& [uid, t] : kRoot)
    if (sopClass == uid) {
      *type = t;
      return true;
    }
  return false;
}

const DcmTagKey kInstanceNumber = DCM_InstanceNumber;
const DcmTagKey kSeriesNumber = DCM_SeriesNumber;

// The number an instance record is ordered by among its series' records; null: it is appended.
const DcmTagKey* instanceOrderKey(E_DirRecType type) {
  switch (type) {
    case ERT_Image:
    case ERT_SRDocument:
    case ERT_Presentation:
    case ERT_Waveform:
    case ERT_RTDose:
    case ERT_RTStructureSet:
    case ERT_RTPlan:
    case ERT_RTTreatRecord:
    case ERT_StoredPrint:
    case ERT_KeyObjectDoc:
    case ERT_Registration:
    case ERT_Fiducial:
    case ERT_RawData:
    case ERT_Spectroscopy:
    case ERT_EncapDoc:
    case ERT_ValueMap:
    case ERT_Surface:
    case ERT_Measurement:
    case ERT_SurfaceScan:
    case ERT_Tract:
    case ERT_Assessment:
    case ERT_Radiotherapy:
    case ERT_Annotation: return &kInstanceNumber;
    default: return nullptr;
  }
}

// Whether a record of the type takes a made-up instance number when its file has none.
bool numberedInstance(E_DirRecType type) {
  switch (type) {
    case ERT_Image:
    case ERT_RTDose:
    case ERT_RTStructureSet:
    case ERT_RTPlan:
    case ERT_StoredPrint:
    case ERT_Surface: return true;
    default: return false;
  }
}

// The file's ID in a DICOMDIR: its components joined by '\', letters in upper case, any character
// but letters, digits and underscores left out.
std::string fileIdOf(const std::string& relative) {
  std::string id;
  id.reserve(relative.size());
  for (const unsigned char c : relative) {
    if (c == '/') id += '\\';
    else if (std::isalpha(c)) id += char(std::toupper(c));
    else if (std::isdigit(c) || c == '_' || c == '\\') id += char(c);
  }
  return id;
}

// Empty strings never match, as the toolkit's comparison has it.
bool sameText(const OFString& a, const OFString& b) { return !a.empty() && !b.empty() && a == b; }

}  // namespace

// The toolkit's DICOMDIR interface, whose protected builders and checks make the records; the
// searches over the records made before are replaced by the index.
class DicomDirWriter::Index : public DicomDirInterface {
  // The DICOMDIR in memory, written in one pass. The toolkit's own writer lays the tree out by taking
  // each record's children by their position counted from the first, and gives each offset the place
  // of its record by a search: the square of the records (20,000 images took seconds). This one lays
  // the records out in the same order (each record, then the records below it, then its next
  // sibling), links them by the same offsets and writes the same file.
  class OneDicomDir : public DcmDicomDir {
   public:
    using DcmDicomDir::DcmDicomDir;

    OFCondition WriteTo(const fs::path& path) {
      const E_TransferSyntax syntax = DICOMDIR_DEFAULT_TRANSFERSYNTAX;
      const E_EncodingType encoding = EET_UndefinedLength;
      DcmDataset& data = getDataset();
      DcmMetaInfo& meta = *getDirFileFormat().getMetaInfo();
      DcmSequenceOfItems& records = getDirRecSeq(data);
      insertMediaSOPUID(meta);
      getDirFileFormat().validateMetaInfo(syntax, EWM_fileformat);
      OFCondition result = EC_Normal;
      {
        DcmOutputFileStream out(OFFilename(path.c_str()));
        if (!out.good()) return out.status();
        DcmWriteCache cache;
        meta.transferInit();
        result = meta.write(out, META_HEADER_DEFAULT_TRANSFERSYNTAX, encoding, &cache);
        meta.transferEnd();
        const Uint32 begin = Uint32(out.tell());
        // The records in file order, and each offset with the record it points to (none: 0).
        std::vector<DcmDirectoryRecord*> order;
        std::vector<std::pair<DcmUnsignedLongOffset*, DcmDirectoryRecord*>> links;
        DcmDirectoryRecord *first = nullptr, *last = nullptr;
        layOut(&getRootRecord(), &order, &links, &first, &last);
        for (DcmDirectoryRecord* record : order) records.append(record);
        for (const auto& [tag, target] : {std::pair{DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity, first},
                                          std::pair{DCM_OffsetOfTheLastDirectoryRecordOfTheRootDirectoryEntity, last}})
          if (DcmUnsignedLongOffset* offset = lookForOffsetElem(&data, tag)) {
            offset->setNextRecord(target);
            links.emplace_back(offset, target);
          }
        data.computeGroupLengthAndPadding(EGL_withoutGL, EPD_noChange, syntax, encoding);
        std::unordered_map<const DcmDirectoryRecord*, Uint32> place;
        place.reserve(order.size());
        Uint32 at = begin + lengthUntilSQ(data, syntax, encoding);
        for (DcmDirectoryRecord* record : order) {
          place[record] = at;
          // The item's tag and length, its elements and its delimitation item.
          at += record->getLength(syntax, encoding) + 16;
        }
        for (const auto& [offset, target] : links) offset->putUint32(target ? place[target] : 0);
        if (result.good()) {
          data.transferInit();
          result = data.write(out, syntax, encoding, &cache, EGL_noChange);
          data.transferEnd();
        }
        if (result.good() && !out.good()) result = out.status();
      }
      // The records belong to the tree: the laid-out sequence lets them go again.
      while (records.card() > 0) records.remove(0UL);
      return result;
    }

   private:
    // The records below parent in file order, each given its offsets to its next sibling and to its
    // first child; first and last: the parent's first and last child.
    static void layOut(DcmDirectoryRecord* parent, std::vector<DcmDirectoryRecord*>* order,
                       std::vector<std::pair<DcmUnsignedLongOffset*, DcmDirectoryRecord*>>* links,
                       DcmDirectoryRecord** first, DcmDirectoryRecord** last) {
      *first = *last = nullptr;
      std::vector<DcmDirectoryRecord*> children;
      children.reserve(parent->cardSub());
      for (DcmDirectoryRecord* child = parent->nextSub(nullptr); child; child = parent->nextSub(child))
        children.push_back(child);
      for (size_t i = 0; i < children.size(); ++i) {
        DcmDirectoryRecord* child = children[i];
        order->push_back(child);
        DcmDirectoryRecord *lowerFirst = nullptr, *lowerLast = nullptr;
        layOut(child, order, links, &lowerFirst, &lowerLast);
        DcmDirectoryRecord* next = i + 1 < children.size() ? children[i + 1] : nullptr;
        for (const auto& [tag, target] : {std::pair{DCM_OffsetOfTheNextDirectoryRecord, next},
                                          std::pair{DCM_OffsetOfReferencedLowerLevelDirectoryEntity, lowerFirst}}) {
          auto* offset = new DcmUnsignedLongOffset(DcmTag(tag));
          offset->putUint32(0);
          offset->setNextRecord(target);
          child->insert(offset, OFTrue);
          links->emplace_back(offset, target);
        }
      }
      if (!children.empty()) {
        *first = children.front();
        *last = children.back();
      }
    }
  };

  // A record of the DICOMDIR with its children as the toolkit orders them. Children ordered by a
  // number are placed before the first sibling whose number is greater, appended when none is: that
  // sibling is always one that leads, whose number is greater than every numbered sibling before it,
  // and the leaders' numbers rise along the list, so the place is found among them by the number.
  struct Node {
    DcmDirectoryRecord* record = nullptr;
    std::list<Node*> children;
    std::map<Sint32, std::list<Node*>::iterator> leaders;
    // Its own place among its parent's children, and the leader it was placed before (the parent's
    // leaders' end when it was appended).
    std::list<Node*>::iterator place;
    std::map<Sint32, std::list<Node*>::iterator>::iterator before;
    bool rearranged = false;  // the children's order is not the order they were added in
    // The children by key: a study's or series' instance UID, or an instance's record type and
    // referenced SOP instance UID.
    std::unordered_map<std::string, Node*> byKey;
    int ordinal = 0;  // a patient's place among the patients
  };

 public:
  explicit Index(const fs::path& folder) : folder_(folder) {
    disableConsistencyCheck();
    disableTransferSyntaxCheck();
    disableEncodingCheck();
    disableResolutionCheck();
    disableBackupMode();
    // Record keys a file lacks (patient ID, study ID, series and instance numbers) are made up
    // rather than refusing the file.
    enableInventMode();
    enableInventPatientIDMode();
    selectApplicationProfile(AP_GeneralPurpose);
    // The DICOMDIR is made under a name of its own beside the folder's, so that the one there stays
    // until the new one is whole.
    for (int k = 0; written_.empty() || fs::exists(fs::symlink_status(written_)); ++k)
      written_ = folder_ / (".DICOMDIR-" + std::to_string(::getpid()) + "-" + std::to_string(k));
    dicomDir_ = std::make_unique<OneDicomDir>(OFFilename(written_.c_str()), "TARNWICK");
    root_.record = &dicomDir_->getRootRecord();
  }

  bool Add(const fs::path& relative) {
    const std::string name = relative.string();
    DcmFileFormat file;
    if (loadAndCheckDicomFile(OFFilename(name.c_str()), OFFilename(folder_.c_str()), file, OFTrue).bad()) return false;
    OFFilename source;
    OFStandard::combineDirAndFilename(source, OFFilename(folder_.c_str()), OFFilename(name.c_str()), OFTrue);
    const std::string fileId = fileIdOf(name);
    OFString sopClass;
    file.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, sopClass);
    DcmDataset* data = file.getDataset();
    E_DirRecType type = ERT_Image;
    Node* parent = &root_;
    if (!rootRecordTypeOf(sopClass.c_str(), &type)) {
      parent = patientOf(file, fileId, source);
      if (parent) parent = childOf(parent, ERT_Study, DCM_StudyInstanceUID, nullptr, file, fileId, source);
      if (parent) parent = childOf(parent, ERT_Series, DCM_SeriesInstanceUID, &kSeriesNumber, file, fileId, source);
      if (!parent) return false;
      type = recordTypeOf(sopClass.c_str());
    }
    // An instance listed already (the same SOP instance in another file) stays as it was.
    OFString uid;
    const std::string key = std::to_string(int(type)) + '\\' + getStringFromDataset(data, DCM_SOPInstanceUID, uid).c_str();
    if (!uid.empty() && parent->byKey.count(key)) {
      ++added_;
      return true;
    }
    Node* instance = make(parent, type, instanceOrderKey(type), file, fileId, source);
    if (!instance) return false;
    if (numberedInstance(type) && !instance->record->tagExistsWithValue(DCM_InstanceNumber))
      setDefaultValue(instance->record, DCM_InstanceNumber, instanceNumber_++);
    settle(parent, instance, instanceOrderKey(type));
    OFString referenced;
    getStringFromDataset(instance->record, DCM_ReferencedSOPInstanceUIDInFile, referenced);
    if (!referenced.empty()) parent->byKey.emplace(std::to_string(int(type)) + '\\' + referenced.c_str(), instance);
    ++added_;
    return true;
  }

  int Added() const { return added_; }

  bool Write() {
    if (added_ == 0) return false;
    // Children placed before others were appended to their record as they came: they are put in
    // their order now, in one pass over each such record.
    for (Node& node : nodes_) {
      if (!node.rearranged) continue;
      while (node.record->cardSub() > 0) node.record->removeSub(0UL);
      for (Node* child : node.children) node.record->insertSub(child->record);
    }
    const OFCondition written = dicomDir_->WriteTo(written_);
    std::error_code error;
    if (written.good()) fs::rename(written_, folder_ / "DICOMDIR", error);
    if (written.bad() || error) {
      fs::remove(written_, error);
      return false;
    }
    return true;
  }

 private:
  // The patient record of the file's dataset, found or made. Patients are matched by their ID, and
  // by their name where the file has no ID. A file whose patient ID is listed under another name is
  // another patient: its ID is dropped (to be made up) and it is matched by name among the
  // patients after that one.
  Node* patientOf(DcmFileFormat& file, const std::string& fileId, const OFFilename& source) {
    DcmDataset* data = file.getDataset();
    OFString id, name, listedName;
    int after = -1;
    if (checkExistsWithValue(data, DCM_PatientID)) {
      getStringFromDataset(data, DCM_PatientID, id);
      const auto listed = id.empty() ? patientsById_.end() : patientsById_.find(id.c_str());
      if (listed != patientsById_.end()) {
        Node* first = listed->second.front();
        if (sameText(getStringFromDataset(first->record, DCM_PatientName, listedName),
                     getStringFromDataset(data, DCM_PatientName, name)))
          return first;
        data->putAndInsertString(DCM_PatientID, "");
        after = first->ordinal;
      }
      if (after < 0) return addPatient(file, fileId, source);
    }
    getStringFromDataset(data, DCM_PatientName, name);
    const auto named = name.empty() ? patientsByName_.end() : patientsByName_.find(name.c_str());
    if (named != patientsByName_.end()) {
      const std::vector<Node*>& same = named->second;
      const auto later = std::upper_bound(same.begin(), same.end(), after,
                                          [](int place, const Node* n) { return place < n->ordinal; });
      if (later != same.end()) return *later;
    }
    return addPatient(file, fileId, source);
  }

  Node* addPatient(DcmFileFormat& file, const std::string& fileId, const OFFilename& source) {
    Node* patient = make(&root_, ERT_Patient, nullptr, file, fileId, source);
    if (!patient) return nullptr;
    if (!patient->record->tagExistsWithValue(DCM_PatientID))
      setDefaultValue(patient->record, DCM_PatientID, patientNumber_++, "DCMTKPAT");
    patient->ordinal = patients_++;
    OFString id, name;
    if (!getStringFromDataset(patient->record, DCM_PatientID, id).empty()) patientsById_[id.c_str()].push_back(patient);
    if (!getStringFromDataset(patient->record, DCM_PatientName, name).empty())
      patientsByName_[name.c_str()].push_back(patient);
    return patient;
  }

  // The study or series of the file under parent, found by its instance UID or made; a series is
  // placed among the study's by its number.
  Node* childOf(Node* parent, E_DirRecType type, const DcmTagKey& uidKey, const DcmTagKey* orderKey,
                DcmFileFormat& file, const std::string& fileId, const OFFilename& source) {
    OFString uid;
    getStringFromDataset(file.getDataset(), uidKey, uid);
    if (!uid.empty()) {
      const auto found = parent->byKey.find(uid.c_str());
      if (found != parent->byKey.end()) return found->second;
    }
    Node* child = make(parent, type, orderKey, file, fileId, source);
    if (!child) return nullptr;
    if (type == ERT_Study && !child->record->tagExistsWithValue(DCM_StudyID))
      setDefaultValue(child->record, DCM_StudyID, studyNumber_++, "DCMTKSTUDY");
    if (type == ERT_Series && !child->record->tagExistsWithValue(DCM_SeriesNumber))
      setDefaultValue(child->record, DCM_SeriesNumber, seriesNumber_++);
    settle(parent, child, orderKey);
    OFString own;
    if (!getStringFromDataset(child->record, uidKey, own).empty()) parent->byKey.emplace(own.c_str(), child);
    return child;
  }

  // A record of the type for the file, made by the interface's own builders (under a record of the
  // parent's type that holds nothing, where its search for an existing one costs nothing), then
  // put under parent: appended to the record, and placed among the parent's children by orderKey.
  Node* make(Node* parent, E_DirRecType type, const DcmTagKey* orderKey, DcmFileFormat& file, const std::string& fileId,
             const OFFilename& source) {
    DcmDirectoryRecord& empty = emptyOfType(parent->record->getRecordType());
    DcmDirectoryRecord* record = addRecord(&empty, type, &file, fileId.c_str(), source);
    if (!record) return nullptr;
    empty.removeSub(0UL);
    if (parent->record->insertSub(record).bad()) {
      delete record;
      return nullptr;
    }
    nodes_.emplace_back();
    Node* node = &nodes_.back();
    node->record = record;
    Sint32 number = 0;
    auto next = parent->leaders.end();
    if (orderKey && record->findAndGetSint32(*orderKey, number).good()) next = parent->leaders.upper_bound(number);
    if (next != parent->leaders.end()) parent->rearranged = true;
    node->place = parent->children.insert(next == parent->leaders.end() ? parent->children.end() : next->second, node);
    node->before = next;
    return node;
  }

  // After a record's keys were made up (a number given where it had none): whether it now leads
  // its siblings, its number above every numbered one before it.
  static void settle(Node* parent, Node* node, const DcmTagKey* orderKey) {
    Sint32 number = 0;
    if (!orderKey || node->record->findAndGetSint32(*orderKey, number).bad()) return;
    if (node->before == parent->leaders.begin() || std::prev(node->before)->first < number)
      parent->leaders.emplace_hint(node->before, number, node->place);
  }

  DcmDirectoryRecord& emptyOfType(E_DirRecType type) {
    auto& slot = empty_[type];
    if (!slot) slot = std::make_unique<DcmDirectoryRecord>(type, nullptr, OFFilename());
    return *slot;
  }

  fs::path folder_, written_;
  std::unique_ptr<OneDicomDir> dicomDir_;
  Node root_;
  std::deque<Node> nodes_;  // stable addresses
  std::map<E_DirRecType, std::unique_ptr<DcmDirectoryRecord>> empty_;
  std::unordered_map<std::string, std::vector<Node*>> patientsById_, patientsByName_;
  int patients_ = 0, added_ = 0;
  // The toolkit's numbering of made-up keys.
  unsigned long patientNumber_ = 0, studyNumber_ = 0, seriesNumber_ = 0, instanceNumber_ = 1;
};

DicomDirWriter::DicomDirWriter(const fs::path& folder) : index_(std::make_unique<Index>(folder)) {}
DicomDirWriter::~DicomDirWriter() = default;
bool DicomDirWriter::Add(const fs::path& relative) { return index_->Add(relative); }
int DicomDirWriter::Added() const { return index_->Added(); }
bool DicomDirWriter::Write() { return index_->Write(); }

}  // namespace twk::dicom

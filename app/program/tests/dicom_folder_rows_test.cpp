// The File menu's DICOM folder rows run as the user runs them, on folders that hold the user's files:
// a target that is the source under another spelling (a link, "<source>/."), a target holding an
// earlier copy of the row's own (a second study into one archive, a second split, a second
// de-identified copy). Nothing is written over without the question that names it, no series
// folder ends up holding two patients or two series, and No leaves every folder as it was.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "DicomTestKit.h"
#include "DocumentFolder.h"
#include "DrawApp.h"
#include "MainFrame.h"
#include "OperationsTestKit.h"
#include "QtUi.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"

using namespace twk::shelltest;
namespace fs = std::filesystem;
using twk::dicomtest::copyFolder;
using twk::dicomtest::filesIn;
using twk::dicomtest::fixtures;
using twk::dicomtest::quote;

namespace {

// Every file below the folder, by its path relative to it, with its bytes.
std::map<std::string, std::string> bytesBelow(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const fs::path& f : filesIn(folder)) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[fs::relative(f, folder).string()] = bytes.str();
  }
  return out;
}

// pydicom's reading of the DICOM images below the folder: per folder that holds any, the set of
// "patient name | series UID" its images carry; the DICOMDIR's patient names under "DICOMDIR".
std::map<std::string, std::set<std::string>> seriesByFolder(const fs::path& root) {
  const std::string script =
      "import os, sys, pydicom\n"
      "root = sys.argv[1]\n"
      "for folder, _, names in sorted(os.walk(root)):\n"
      "    for name in sorted(names):\n"
      "        path = os.path.join(folder, name)\n"
      "        try:\n"
      "            ds = pydicom.dcmread(path)\n"
      "        except Exception:\n"
      "            continue\n"
      "        if name == 'DICOMDIR':\n"
      "            for r in ds.DirectoryRecordSequence:\n"
      "                if r.DirectoryRecordType == 'PATIENT':\n"
      "                    print('DICOMDIR\\t%s' % r.get('PatientName', ''))\n"
      "            continue\n"
      "        print('%s\\t%s | %s' % (os.path.relpath(folder, root), ds.get('PatientName', ''), ds.SeriesInstanceUID))\n";
  const fs::path file = scratch("dicom_folder_rows_reader") / "read.py";
  std::ofstream(file) << script;
  const std::string text = twk::dicomtest::run("/usr/bin/python3 " + quote(file.string()) + " " + quote(root.string()));
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (const size_t tab = line.find('\t'); tab != std::string::npos) out[line.substr(0, tab)].insert(line.substr(tab + 1));
  return out;
}

// The program started headless with no document.
class DicomFolderRows : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    folder_ = scratch("dicom_folder_rows");
    ASSERT_TRUE(startApp(drawApp_, folder_)) << script_.lastMessage().toUtf8();
    frame_ = drawApp_.MainFrame();
    frame_->show();
    script_.clear();
  }
  void TearDown() override { closeProgram(drawApp_, frame_); }
  void trigger(const char* path) {
    SCOPED_TRACE(path);
    triggerRow(frame_, twk::optest::rowId("File", path));
  }
  bool asked(const std::string& question) const {
    for (size_t i = 0; i < script_.messages.size(); ++i)
      if (script_.messages[i].toUtf8() == question) return (script_.messageTypes[i] & MB_DEFBUTTON2) != 0;
    ADD_FAILURE() << "not asked: " << question << "\nlast: " << script_.lastMessage().toUtf8();
    return false;
  }
  // A fresh folder of the test's own.
  fs::path fresh(const char* name) const {
    const fs::path p = folder_ / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }

  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  twk::ScriptedUi script_;
  std::unique_ptr<twk::ScopedUi> installed_;
  fs::path folder_;
};

// "De-identify DICOM folder" with the target given as a link to the source, or as "<source>/.": the
// source itself, so the in-place question is asked (No its default); No leaves the source as it was
// and writes no copy into it, Yes de-identifies its own files in place.
TEST_F(DicomFolderRows, DeidentifyIntoTheSourceUnderAnotherSpellingAsksTheInPlaceQuestion) {
  for (const char* spelling : {"link", "dot"}) {
    SCOPED_TRACE(spelling);
    const fs::path source = fresh("deid_source");
    copyFolder(fixtures() / "tree" / "B" / "ct", source);
    fs::remove(folder_ / "deid_link");
    fs::create_directory_symlink(source, folder_ / "deid_link");
    const fs::path target = std::string(spelling) == "link" ? folder_ / "deid_link" : source / ".";
    const auto before = bytesBelow(source);
    const std::string question = "Files in folder " + source.string() + " will be overwritten. Proceed?";
    script_.clear();
    script_.answerValuesText({wide(source), wide(target)}).answerMessage(IDNO);
    trigger("DICOM > De-identify DICOM folder");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_TRUE(asked(question));
    EXPECT_EQ(bytesBelow(source), before);

    script_.clear();
    script_.answerValuesText({wide(source), wide(target)}).answerMessage(IDYES);
    trigger("DICOM > De-identify DICOM folder");
    EXPECT_TRUE(asked(question));
    const auto after = bytesBelow(source);
    std::set<std::string> names, namesAfter;
    for (const auto& [name, bytes] : before) names.insert(name);
    for (const auto& [name, bytes] : after) namesAfter.insert(name);
    EXPECT_EQ(namesAfter, names) << "no copy written into the source";
    for (const auto& [folder, series] : seriesByFolder(source))
      for (const std::string& s : series) EXPECT_EQ(s.find("Ørsted"), std::string::npos) << folder << ": " << s;
  }
}

// "De-identify DICOM folder" into a target that holds an earlier de-identified copy and an archive
// of the user's: the second copy takes a patient folder of its own; the earlier copy and the archive
// stay byte for byte; the target's DICOMDIR is written over only after the question naming it, and
// names no patient.
TEST_F(DicomFolderRows, DeidentifyASecondSourceIntoTheSameTargetWritesOverNothingUnasked) {
  const fs::path first = fresh("deid_first"), second = fresh("deid_second"), target = fresh("deid_target");
  copyFolder(fixtures() / "tree" / "B" / "ct", first);
  copyFolder(fixtures() / "gap1005", second);
  copyFolder(fixtures() / "tree" / "B" / "pt", target / "my_archive");
  script_.answerValuesText({wide(first), wide(target)});
  trigger("DICOM > De-identify DICOM folder");
  ASSERT_TRUE(fs::is_directory(target / "PAT00001")) << script_.lastMessage().toUtf8();
  const auto before = bytesBelow(target);
  const std::string question = "1 file in the folder " + target.string() + " will be overwritten (DICOMDIR). Proceed?";
  for (const int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
    script_.clear();
    script_.answerValuesText({wide(second), wide(target)}).answerMessage(answer);
    trigger("DICOM > De-identify DICOM folder");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_TRUE(asked(question));
    if (answer == IDNO) {
      EXPECT_EQ(bytesBelow(target), before);
    }
  }
  const auto after = bytesBelow(target);
  for (const auto& [name, bytes] : before) {
    if (name == "DICOMDIR") continue;
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name), bytes) << name;
  }
  const auto series = seriesByFolder(target);
  EXPECT_EQ(series.count("PAT00002/STU00001/SER00001"), 1u);
  for (const auto& [folder, held] : series) {
    if (folder == "DICOMDIR") continue;
    EXPECT_EQ(held.size(), 1u) << folder << " holds " << ::testing::PrintToString(held);
    if (folder.rfind("PAT", 0) != 0) continue;
    for (const std::string& s : held) {
      EXPECT_EQ(s.find("Test^One"), std::string::npos) << folder << ": " << s;
    }
  }
  ASSERT_TRUE(series.count("DICOMDIR"));
  for (const std::string& patient : series.at("DICOMDIR")) {
    EXPECT_EQ(patient.find("Test^One"), std::string::npos) << patient;
    EXPECT_EQ(patient.find("Ørsted"), std::string::npos) << patient;
  }
}

// The patients of a DICOM folder as its DICOMDIR indexes them, read by pydicom: per PATIENT record
// "<Patient ID> | <Patient's Name> | <images per series, sorted>", each image read from its file
// too (a file whose patient differs from its record's is listed as "MISMATCH <file>"); and every
// place where a file below the folder (the DICOMDIR too) holds one of the identifiers of the source
// (Patient ID, Patient's Name in UTF-8 and Latin-1, the instance, series and study UIDs):
// "LEAK <file> <identifier>".
std::vector<std::string> indexedPatients(const fs::path& copy, const fs::path& source) {
  const std::string script =
      "import os, sys, pydicom\n"
      "from collections import defaultdict\n"
      "from pydicom.fileset import FileSet\n"
      "copy, source = sys.argv[1], sys.argv[2]\n"
      "secrets = set()\n"
      "for folder, _, names in os.walk(source):\n"
      "    for name in names:\n"
      "        try:\n"
      "            ds = pydicom.dcmread(os.path.join(folder, name))\n"
      "        except Exception:\n"
      "            continue\n"
      "        secrets.add(str(ds.PatientID).encode())\n"
      "        family = str(ds.PatientName).split('^')[0]\n"
      "        secrets.update({family.encode('utf-8'), family.encode('latin-1')})\n"
      "        for key in ('SOPInstanceUID', 'SeriesInstanceUID', 'StudyInstanceUID'):\n"
      "            secrets.add(str(ds.get(key, '')).encode())\n"
      "secrets.discard(b'')\n"
      "for folder, _, names in os.walk(copy):\n"
      "    for name in names:\n"
      "        path = os.path.join(folder, name)\n"
      "        data = open(path, 'rb').read()\n"
      "        for s in sorted(secrets):\n"
      "            if s in data:\n"
      "                print('LEAK %s %s' % (os.path.relpath(path, copy), s.decode('latin-1')))\n"
      "dicomdir = pydicom.dcmread(os.path.join(copy, 'DICOMDIR'))\n"
      "records = [r for r in dicomdir.DirectoryRecordSequence if r.DirectoryRecordType == 'PATIENT']\n"
      "print('PATIENT RECORDS %d' % len(records))\n"
      "series = defaultdict(lambda: defaultdict(int))\n"
      "for instance in FileSet(dicomdir):\n"
      "    ds = instance.load()\n"
      "    if (str(ds.PatientID), str(ds.PatientName)) != (str(instance.PatientID), str(instance.PatientName)):\n"
      "        print('MISMATCH %s' % instance.path)\n"
      "    series[(str(instance.PatientID), str(instance.PatientName))][instance.SeriesInstanceUID] += 1\n"
      "for (pid, pname), held in sorted(series.items()):\n"
      "    print('%s | %s | %s' % (pid, pname, sorted(held.values())))\n";
  const fs::path file = scratch("dicom_folder_rows_reader") / "patients.py";
  std::ofstream(file) << script;
  const std::string text = twk::dicomtest::run("/usr/bin/python3 " + quote(file.string()) + " " + quote(copy.string()) +
                                               " " + quote(source.string()) + " 2>&1");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "De-identify DICOM folder" into a second folder, from a source of two patients (one series of 10
// images, and two series of 8 and 4): each patient of the copy takes one pseudonymous identity, so
// that its DICOMDIR indexes exactly two patients, each with its own series and no other's, and no
// identifier of the source (ID, name, UIDs) is left in any file of the copy.
TEST_F(DicomFolderRows, DeidentifiedCopyOfTwoPatientsIndexesTwoPatients) {
  const fs::path source = fresh("deid_two_source"), target = fresh("deid_two_target");
  copyFolder(fixtures() / "tree" / "A" / "gap", source / "first");
  copyFolder(fixtures() / "tree" / "B", source / "second");
  script_.answerValuesText({wide(source), wide(target)});
  trigger("DICOM > De-identify DICOM folder");
  EXPECT_FALSE(script_.pendingAnswers());
  ASSERT_TRUE(fs::is_regular_file(target / "DICOMDIR")) << script_.lastMessage().toUtf8();
  const std::vector<std::string> read = indexedPatients(target, source);
  EXPECT_EQ(read, (std::vector<std::string>{"PATIENT RECORDS 2", "PAT00001 | PAT00001 | [10]",
                                            "PAT00002 | PAT00002 | [4, 8]"}))
      << ::testing::PrintToString(read);
}

// "DICOM Tree to Folders" twice into one archive, a second patient's study after the first: the
// second patient takes the next patient folder, every series folder holds one series of one
// patient, and the DICOMDIR is written over only after the question naming it.
TEST_F(DicomFolderRows, TreeToFoldersASecondStudyIntoTheArchiveTakesFoldersOfItsOwn) {
  const fs::path archive = fresh("tree_archive");
  script_.answerValuesText({wide(fixtures() / "tree" / "B" / "ct"), wide(archive)});
  trigger("DICOM > DICOM Tree to Folders");
  ASSERT_TRUE(fs::is_regular_file(archive / "DICOMDIR")) << script_.lastMessage().toUtf8();
  const auto before = bytesBelow(archive);
  const std::string question = "1 file in the folder " + archive.string() + " will be overwritten (DICOMDIR). Proceed?";
  for (const int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
    script_.clear();
    script_.answerValuesText({wide(fixtures() / "gap1005"), wide(archive)}).answerMessage(answer);
    trigger("DICOM > DICOM Tree to Folders");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_TRUE(asked(question));
    if (answer == IDNO) {
      EXPECT_EQ(bytesBelow(archive), before);
    }
  }
  const auto series = seriesByFolder(archive);
  for (const auto& [folder, held] : series) {
    if (folder == "DICOMDIR") continue;
    EXPECT_EQ(held.size(), 1u) << folder << " holds " << ::testing::PrintToString(held);
  }
  EXPECT_EQ(series.count("PAT00001/STU00001/SER00001"), 1u);
  EXPECT_EQ(series.count("PAT00002/STU00001/SER00001"), 1u);
  EXPECT_EQ(series.at("DICOMDIR").size(), 2u);
  const auto after = bytesBelow(archive);
  for (const auto& [name, bytes] : before) {
    if (name == "DICOMDIR") continue;
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name), bytes) << name;
  }
}

// "Split Multiframe DICOM folder" a second time into the target of the first, from a source whose
// files have the same names: the first split's files stay byte for byte and the new ones take
// names of their own.
TEST_F(DicomFolderRows, SplitFolderASecondTimeKeepsTheFirstSplit) {
  const fs::path first = fresh("split_first"), second = fresh("split_second"), target = fresh("split_target");
  fs::copy_file(fixtures() / "tree" / "A" / "enh" / "enhanced.dcm", first / "x.dcm");
  fs::copy_file(fixtures() / "gap1005" / "Gap1005_001.dcm", first / "y.dcm");
  fs::copy_file(fixtures() / "tree" / "A" / "enh" / "enhanced.dcm", second / "x.dcm");
  fs::copy_file(fixtures() / "gap1005" / "Gap1005_002.dcm", second / "y.dcm");
  script_.answerValuesText({wide(first), wide(target)});
  trigger("DICOM > Split Multiframe DICOM folder");
  const auto before = bytesBelow(target);
  ASSERT_EQ(before.size(), 5u) << script_.lastMessage().toUtf8();
  script_.clear();
  script_.answerValuesText({wide(second), wide(target)});
  trigger("DICOM > Split Multiframe DICOM folder");
  EXPECT_FALSE(script_.pendingAnswers());
  const auto after = bytesBelow(target);
  EXPECT_EQ(after.size(), 10u);
  for (const auto& [name, bytes] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name), bytes) << name;
  }
}

// The question before a folder job deletes or writes over the user's files, in the program's own
// message box: it names the first three files and holds every one in its details (a file in a
// subfolder too); Return answers No and the files stay; a plain yes/no question still takes Return
// as Yes (the key reaches the box).
TEST_F(DicomFolderRows, ReturnAtTheFolderQuestionAnswersNo) {
  CQtUi qtUi;
  twk::ScopedUi real(qtUi);
  const fs::path target = fresh("return_target");
  for (const char* name : {"mine.txt", "notes.txt", "readme.md"}) std::ofstream(target / name) << "the user's";
  fs::create_directories(target / "tables");
  std::ofstream(target / "tables" / "volumes.csv") << "lesion,volume";
  const auto before = bytesBelow(target);
  auto pressReturn = [](QString* shown, QString* details) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, shown, details] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      *shown = box->text();
      *details = box->detailedText();
      QTest::keyClick(box, Qt::Key_Return);
      poll->stop();
      poll->deleteLater();
    });
    poll->start(10);
  };
  QString shown, details;
  pressReturn(&shown, &details);
  twk::files::TargetFiles taken(L"ReturnAtTheFolderQuestion", wide(target));
  taken.DeleteFilesIn(wide(target));
  taken.DeleteTree(wide(target / "tables"));
  EXPECT_FALSE(taken.Ask());
  EXPECT_EQ(shown.toStdString(),
            "4 files in the folder " + target.string() + " will be deleted (mine.txt, notes.txt, readme.md, ...). Proceed?");
  EXPECT_EQ(details.toStdString(), "mine.txt\nnotes.txt\nreadme.md\ntables/volumes.csv");
  EXPECT_EQ(bytesBelow(target), before);
  pressReturn(&shown, &details);
  EXPECT_TRUE(twk::askYesNo(L"Proceed?"));
  EXPECT_EQ(shown.toStdString(), "Proceed?");
  EXPECT_EQ(details.toStdString(), "");
}

}  // namespace

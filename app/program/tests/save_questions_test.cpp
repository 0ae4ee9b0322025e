// The save questions of the program's close: each is asked with its document's window active and
// shown, and the protected-health-information box that a save may raise (the program's own box,
// over a few hundred records) fits the screen, keeps its buttons on it, and takes Enter as Cancel.
// The box's test also runs on a screen 1000 pixels high (ctest's shell_qt_phi_box_1000).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "ChildFrame.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "MainFrame.h"
#include "OwnedPtrArray.h"
#include "QtUi.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "DicomRec.h"

using namespace twk::shelltest;

namespace {

// A scripted UI that looks at the program at each message box before it answers.
class WatchingUi : public twk::ScriptedUi {
 public:
  std::function<void()> atMessage;
  std::vector<CString> captions;  // each message box's title
  int messageBox(const CString& text, const CString& caption, unsigned type) override {
    captions.push_back(caption);
    if (atMessage) atMessage();
    return ScriptedUi::messageBox(text, caption, type);
  }
};

class SaveQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    // A folder per screen height: the suite also runs on a second, larger screen, maybe at once.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                             std::to_string(screen ? screen->geometry().height() : 0);
    ASSERT_TRUE(startApp(drawApp_, scratch(name)))
        << script_.lastMessage().toUtf8();
    frame_ = drawApp_.MainFrame();
    frame_->resize(900, 700);
    frame_->show();
    script_.clear();
  }
  void TearDown() override {
    drawApp_.CloseAllDocuments(false);
    QApplication::processEvents();
    frame_->close();
  }

  // A changed document of one volume in a window of its own.
  CDrawDoc* openChanged(const wchar_t* title, CVol* vol = nullptr) {
    auto* doc = new CDrawDoc;
    doc->SetTitle(title);
    addSet(doc, {makeLayer(vol ? vol : makeVol(FRM_INT, DIM3D{8, 8, 2, 1}, L"/data/volume.nii"))});
    EXPECT_NE(drawApp_.CreateDocumentView(doc), nullptr);
    doc->SetModifiedFlag();
    return doc;
  }
  CDrawDoc* activeDocument() const {
    CDrawView* view = frame_->ActiveView();
    return view ? view->GetDocument() : nullptr;
  }

  WatchingUi script_;
  std::unique_ptr<twk::ScopedUi> installed_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
};

// Three changed documents, the last maximised over the others: File > Exit asks about each with its
// window the active, maximised one and the document's name as the box's title; No, No, then Cancel
// keeps the program and all three documents.
TEST_F(SaveQuestions, EachQuestionShowsTheDocumentItIsAbout) {
  const std::vector<CDrawDoc*> docs = {openChanged(L"first"), openChanged(L"second"), openChanged(L"third")};
  CChildFrame::OfView(docs[2]->Views().front())->showMaximized();
  QApplication::processEvents();
  ASSERT_EQ(activeDocument(), docs[2]);
  ASSERT_EQ(drawApp_.Documents(), docs);

  struct Seen {
    CDrawDoc* active;
    bool maximised;
  };
  std::vector<Seen> seen;
  script_.atMessage = [&] {
    auto* child = qobject_cast<CChildFrame*>(frame_->MdiArea()->activeSubWindow());
    seen.push_back({activeDocument(), child && child->isVisible() && child->isMaximized()});
  };
  script_.answerMessage(IDNO).answerMessage(IDNO).answerMessage(IDCANCEL);
  script_.captions.clear();
  frame_->Action(ID_APP_EXIT)->trigger();
  QApplication::processEvents();
  script_.atMessage = nullptr;
  EXPECT_FALSE(script_.pendingAnswers());
  EXPECT_EQ(script_.messages, std::vector<CString>(3, L"Document was modified. Would you like to save it?"));
  EXPECT_EQ(script_.captions, (std::vector<CString>{L"first", L"second", L"third"}));
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].active, docs[i]);
    EXPECT_TRUE(seen[i].maximised);
  }
  // Cancelled: nothing closed, every change kept.
  EXPECT_TRUE(frame_->isVisible());
  EXPECT_EQ(drawApp_.Documents(), docs);
  for (CDrawDoc* doc : docs) EXPECT_TRUE(doc->IsModified());
}

// An image with `records` distinct PHI records (a study time each), as a reopened series has them.
CVol* withPhiRecords(int records) {
  CVol* vol = makeVol(FRM_INT, DIM3D{8, 8, records, 1}, L"/data/series.nii");
  vol->numDicom = records;
  vol->dicom = static_cast<DICOMREC**>(pf_calloc(int64_t(records) * int64_t(sizeof(DICOMREC*))));
  for (int i = 0; i < records; ++i) {
    vol->dicom[i] = new DICOMREC;
    vol->dicom[i]->patientName = L"DOE^JANE";
    vol->dicom[i]->studyTime = CString::fromUtf8(std::to_string(100000 + i));
  }
  return vol;
}

int phiCount(CDrawDoc* doc) {
  twk::OwnedPtrArray<CString, int> lines;
  return doc->GetActiveSet()->ExtractDocumentPHIrecords(lines.Items(), lines.CountPtr()) ? lines.Count() : -1;
}

// The window's close of a changed image with 300 PHI records, Yes to the save question: the PHI box
// lies on the screen with its three buttons, its records scroll, and Enter or Esc cancel the save:
// nothing de-identified, the document open and changed, and no report of a failure.
TEST_F(SaveQuestions, ThePhiBoxFitsTheScreenAndEnterDoesNotChangeTheData) {
  CQtUi qtUi;
  twk::ScopedUi real(qtUi);
  const struct {
    const char* key;
    Qt::Key code;
  } keys[] = {{"Enter", Qt::Key_Return}, {"Esc", Qt::Key_Escape}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    CDrawDoc* doc = openChanged(L"reopened", withPhiRecords(300));
    ASSERT_EQ(phiCount(doc), 301);
    qtUi.QueueMessageAnswer(IDYES);  // "Document was modified. Would you like to save it?"

    bool inspected = false;
    QTimer poll;
    int ticks = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (++ticks > 500 && box) box->reject();  // never wait on a box that the key did not close
      if (inspected || !box || box->windowTitle() != QStringLiteral("Protected Health Info is present")) return;
      inspected = true;
      const QRect screen = box->screen()->availableGeometry();
      // The run on a laptop's screen names its height: a platform that ignored the screen is caught.
      if (const char* height = std::getenv("TWK_TEST_SCREEN_HEIGHT")) {
        EXPECT_EQ(box->screen()->geometry().height(), std::atoi(height));
      }
      EXPECT_TRUE(screen.contains(box->frameGeometry())) << "box " << box->frameGeometry().height() << " px high";
      QStringList texts;
      for (QPushButton* b : box->findChildren<QPushButton*>()) {
        texts << b->text();
        EXPECT_TRUE(b->isVisible()) << b->text().toStdString();
        EXPECT_TRUE(screen.contains(QRect(b->mapToGlobal(QPoint(0, 0)), b->size()))) << b->text().toStdString();
      }
      EXPECT_EQ(texts, (QStringList{"Deidentify and Save", "Save", "Cancel"}));
      // One row per record, scrolling.
      auto* list = box->findChild<QListWidget*>();
      EXPECT_TRUE(list && list->count() == 301 && list->verticalScrollBar()->isVisible());
      QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, k.code);
    });
    poll.start(10);
    CChildFrame::OfView(doc->Views().front())->close();
    QApplication::processEvents();
    poll.stop();
    EXPECT_TRUE(inspected);
    EXPECT_LE(ticks, 500) << "the key closed the box";
    EXPECT_FALSE(qtUi.HasQueuedAnswers());
    EXPECT_EQ(drawApp_.Documents(), std::vector<CDrawDoc*>{doc});
    EXPECT_TRUE(doc->IsModified());
    EXPECT_EQ(phiCount(doc), 301) << "nothing de-identified";
    drawApp_.CloseAllDocuments(false);
    QApplication::processEvents();
  }
}

}  // namespace

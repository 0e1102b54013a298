// Pictures, movies and forms by name, help texts and the mail notification.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// Builds a temporary application folder, points the library at it and checks what is found there
// by name: pictures, icon sets, movies and forms, and then the mail notification. Folder must be
// created before any lookup, as its constructor starts the application object, makes the
// directories and sets the folder path. Its temporary directory has to stay alive while the files
// are in use, so each test keeps it as a local for the whole body.
struct Folder {
  testrig::TempDir dir;
  Folder() {
    holvanetest::App();
    // Parents come before their children, because mkdir creates one level at a time.
    for (const char* f : {"app", "app/resource", "app/resource/img", "app/resource/ui"}) ::mkdir(dir.File(f).c_str(), 0700);
    SetAppFolderForTest(holvanetest::Q(dir.File("app") + "/"));
  }
  std::string Img(const std::string& name) const { return dir.File("app/resource/img/" + name); }
};

// A 1 x 1 GIF.
const char kGif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";

TEST(HolvaneResources, PicturesMoviesAndFormsByName) {
  Folder f;
  QImage red(3, 2, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(holvanetest::Q(f.Img("disk.png"))));
  ASSERT_TRUE(red.save(holvanetest::Q(f.Img("disk_hot.png"))));
  EXPECT_EQ(LoadResourceImage("disk").size(), QSize(3, 2));
  // A name works with or without its extension.
  EXPECT_EQ(LoadResourceImage("disk.png").size(), QSize(3, 2));
  EXPECT_TRUE(LoadResourceImage("none").isNull());
  EXPECT_FALSE(LoadIconSet("disk").isNull());
  EXPECT_TRUE(LoadIconSet("none").isNull());

  // The length is given explicitly because the GIF contains zero bytes, at which a plain C string
  // would end; the minus one drops the literal's own terminator.
  testrig::WriteFile(f.Img("busy.gif"), std::string(kGif, sizeof kGif - 1));
  EXPECT_EQ(LoadMovie("none"), nullptr);
  QWidget parent;
  auto* label = new QLabel(&parent);
  label->setObjectName("m_movie");
  QMovie* movie = SetUpMovie(&parent, "busy", "m_movie");
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(label->movie(), movie);
  ShowMovie(&parent, movie, "m_movie", false);
  EXPECT_TRUE(label->isHidden());
  // Hiding pauses the movie, it does not stop it.
  EXPECT_EQ(movie->state(), QMovie::Paused);
  // The movie file exists here; the missing label alone makes the result null.
  EXPECT_EQ(SetUpMovie(&parent, "busy", "absent"), nullptr);
  // QLabel takes no ownership of its movie, so the test deletes it.
  delete movie;

  testrig::WriteFile(f.dir.File("app/resource/ui/form.ui"), R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>Form</class><widget class="QWidget" name="Form">
 <widget class="QLineEdit" name="m_lpFileNameEdit"><property name="whatsThis"><string>Name of the file</string></property></widget>
 <widget class="QPushButton" name="m_ok"/>
</widget><resources/><connections/></ui>)");
  QWidget host;
  QWidget* form = nullptr;
  ASSERT_TRUE(LoadWidgetFromUIFile(&host, nullptr, "form.ui", &form, QSizePolicy::Expanding, QSizePolicy::Fixed));
  ASSERT_NE(form, nullptr);
  auto* edit = form->findChild<QLineEdit*>("m_lpFileNameEdit");
  ASSERT_NE(edit, nullptr);
  // Help text from the form is wrapped as rich text, and a widget without any gets a fixed
  // sentence.
  EXPECT_EQ(edit->whatsThis(), "<qt>Name of the file</qt>");
  EXPECT_EQ(form->findChild<QPushButton*>("m_ok")->whatsThis(), "No help topic is associated with this item");
  QWidget other;
  QWidget* missing = nullptr;
  EXPECT_FALSE(LoadWidgetFromUIFile(&other, nullptr, "none.ui", &missing, QSizePolicy::Expanding, QSizePolicy::Fixed));
  // A failed load still hands back a widget: a label naming the form that was not found.
  ASSERT_NE(qobject_cast<QLabel*>(missing), nullptr);
  EXPECT_TRUE(static_cast<QLabel*>(missing)->text().contains("none.ui"));
}

// Can be created and bound but refuses in Accepts(), which gives the case where a sender exists
// and still nothing is sent.
struct Decliner : CActionObject {
  bool InitFromSettings(const QString&, const CXMLSettingsBlock&) override { return true; }
  bool Bind(CMVCRepositoryBase*, const QVariant&, const QVariant&) override { return true; }
  unsigned long Run(CPropertyBag*) override { return 0; }
  bool Accepts(CPropertyBag*) override { return false; }
  void Release() override {}
};

TEST(HolvaneResources, MailIsNeverReportedSentWhenNothingSentIt) {
  Folder f;
  testrig::TempDir eng;
  ::setenv("ZQRV_ENGINE_FOLDER", eng.path().c_str(), 1);
  EXPECT_FALSE(SendEmailNotification(0));
  // A local static is constructed when control reaches it, so the check above runs before this
  // registration. It then lasts until the program ends, beyond this test.
  static CClassFactoryRegistrar decliner("CEmailNotificationSender",
                                         [](QWidget*, QObject*) -> CActionObject* { return new Decliner; });
  // The sender declines and our engine has no notification of its own.
  EXPECT_FALSE(SendEmailNotification(0));
}

}  // namespace

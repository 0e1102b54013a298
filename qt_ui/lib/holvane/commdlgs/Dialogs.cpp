// The dialog interface: message boxes and error boxes.
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"

#include <QApplication>
#include <QEventLoop>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

namespace {

// The settings of one box, filled by the public functions and read by RunMessageBox. Strings are
// held by value, but parent, captions and showAgain are borrowed and must stay valid until the box
// has closed. Button words left untouched stay 0.
struct BoxSpec {
  BoxSpec(QWidget* parent, const QString& title, const QString& text, const QString& details,
          const QString& footnote, unsigned flags, const QString& customIcon = QString(), bool* showAgain = nullptr)
      : parent(parent), title(title), text(text), details(details), footnote(footnote), flags(flags),
        customIcon(customIcon), showAgain(showAgain) {}
  QWidget* parent = nullptr;
  QString title, text, details, footnote;
  unsigned flags = 0;
  unsigned words[3] = {};
  const QString* captions = nullptr;  // three, or null for id buttons
  QString customIcon;
  bool* showAgain = nullptr;
};

// Links of the box reach the parent's slots of these names where it has them.
void ConnectLinks(VandrelMessageBox& box, QWidget* parent) {
  // Without a parent there is no object whose slots could receive the links.
  if (!parent) return;
  // SIGNAL() puts Qt's method code in front of the signature, while indexOfSlot needs the bare
  // signature. The slots are therefore stored plain and get their "1" prefix, as SLOT() would add,
  // just before connecting.
  const struct {
    const char* signal;
    const char* slot;
  } links[] = {{SIGNAL(ContentLinkClicked(QString)), "OnMsgBoxContentLink(QString)"},
               {SIGNAL(MoreOptionsLinkClicked(QString)), "OnMsgBoxMoreOptsLink(QString)"},
               {SIGNAL(FootNotesLinkClicked(QString)), "OnMsgBoxFootNotesLink(QString)"}};
  // A parent that lacks one of the slots is skipped for that link, which avoids Qt's warning about
  // a failed connection. The connections end when the box is destroyed.
  for (const auto& l : links)
    if (parent->metaObject()->indexOfSlot(l.slot) >= 0)
      QObject::connect(&box, l.signal, parent, QByteArray("1").append(l.slot).constData());
}

// Builds the box, runs it and returns the id RunBox gives. The flag is set to true first, so the
// caller has a defined value even when the box offers no check box.
int RunMessageBox(const BoxSpec& s) {
  if (s.showAgain) *s.showAgain = true;
  const QByteArray icon = GetMsgBoxIconName(s.flags, s.customIcon);
  // Pending repaints and other events are handled before the modal box opens. User input is held
  // back, so a queued click cannot start something else at this point.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  VandrelMessageBox box(s.parent);
  if (s.flags & kMsgShowAgainBox) box.ShowDontShowAgain(true);
  box.setWindowTitle(GetProductInfoString(11));
  if (!icon.isEmpty()) box.SetContentsIcon(QString::fromUtf8(icon));
  for (int i = 0; i < 3; ++i) box.SetButton(i, s.words[i]);
  // Captions are applied after SetButton has set up the three positions. The first one is applied
  // without a test because MsgBoxWithButtonTexts makes sure it is not empty. The 0xF00 mask drops
  // the button number from the word and passes on just the flag bits.
  if (s.captions) {
    box.SetButtonText(0, s.captions[0], static_cast<int>(s.words[0] & 0xF00));
    for (int i = 1; i < 3; ++i)
      if (!s.captions[i].isEmpty()) box.SetButtonText(i, s.captions[i], static_cast<int>(s.words[i] & 0xF00));
  }
  if (!s.text.isEmpty()) box.SetMessageText(s.text);
  if (!s.details.isEmpty()) box.SetDetails(s.details);
  if (!s.footnote.isEmpty()) {
    // The footnote's icon comes only from the table, never a custom one.
    const unsigned footIndex = s.flags >> kMsgFootIconShift;
    // The shift leaves at most 12 bits, so the small-icon bit cannot be set here and the footnote
    // gets the large image name. For example, (kIconWarning << 20) | kIconError shows an error box
    // with a warning icon in its footnote.
    box.SetFooterText(QString::fromUtf8(footIndex == kIconCustom ? QByteArray() : GetMsgBoxIconName(footIndex, QString())),
                      s.footnote);
  }
  box.SetTitleText(s.title);
  // The links must be connected before RunBox, since it returns only after the user has answered.
  ConnectLinks(box, s.parent);
  const int result = box.RunBox();
  if ((s.flags & kMsgShowAgainBox) && s.showAgain) *s.showAgain = box.IsShowAgain();
  return result;
}

// The result can still be null when no window of the application is active.
QWidget* ParentOrActive(QWidget* parent) { return parent ? parent : QApplication::activeWindow(); }

}  // namespace

// The low 12 bits choose the icon and kMsgSmallIcon its size: 0x10003 gives "error_small". A
// custom name is returned as given, whatever the size bit says, and an unknown or zero icon gives
// an empty name.
QByteArray GetMsgBoxIconName(unsigned flags, const QString& customIcon) {
  const bool small = flags & kMsgSmallIcon;
  switch (flags & kMsgIconMask) {
    case kIconWarning: return small ? "warning_small" : "warning_large.png";
    case kIconInfo: return small ? "info_small" : "info_large.png";
    case kIconError: return small ? "error_small" : "error_large.png";
    case kIconQuestion: return small ? "question_small" : "question_large.png";
    case kIconApplication: {
      auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
      const QByteArray name = app ? app->GetAppIconName().toUtf8() : QByteArray();
      // An empty application icon name stays empty, because adding the suffix would give a bare
      // "_small" that names no icon.
      return small && !name.isEmpty() ? name + "_small" : name;
    }
    case kIconCustom: return customIcon.toUtf8();
    default: return QByteArray();
  }
}

int VandrelMsgBox(QWidget* parent, const QString& title, const QString& text, const QString& details,
                  const QString& footnote, unsigned flags, unsigned button1, unsigned button2, unsigned button3,
                  const QString& customIcon, bool* showAgain) {
  BoxSpec s(parent, title, text, details, footnote, flags, customIcon, showAgain);
  s.words[0] = button1;
  s.words[1] = button2;
  s.words[2] = button3;
  return RunMessageBox(s);
}

int MsgBoxWithButtonTexts(QWidget* parent, const QString& title, const QString& text, const QString& details,
                          const QString& footnote, unsigned flags, const QString& caption1, const QString& caption2,
                          const QString& caption3, int defaultPosition, int escapePosition, const QString& customIcon,
                          bool* showAgain) {
  QString captions[3] = {caption1, caption2, caption3};
  // Without a first caption the box falls back to a single OK button, and the other two captions
  // are dropped.
  if (caption1.isEmpty()) captions[0] = QObject::tr("OK"), captions[1].clear(), captions[2].clear();
  BoxSpec s(parent, title, text, details, footnote, flags, customIcon, showAgain);
  for (unsigned i = 0; i < 3; ++i) {
    // Ids are the position plus one, because 0 marks an absent button. Captions "Yes", "" and "No"
    // give ids 1, 0 and 3, and pressing No returns 3 - 1 = 2, so positions hold even with a gap.
    s.words[i] = (i == 0 || !captions[i].isEmpty()) ? i + 1 : 0;
    if (!s.words[i]) continue;
    // A position outside 0 to 2, or one whose button is absent, marks no button.
    if (static_cast<int>(i) == defaultPosition) s.words[i] |= kMsgBtnDefault;
    if (static_cast<int>(i) == escapePosition) s.words[i] |= kMsgBtnEscape;
  }
  // This points at the local array, which is valid because RunMessageBox returns before the array
  // goes out of scope.
  s.captions = captions;
  return RunMessageBox(s) - 1;
}

// An error box with one "Close" button.
static void ErrorBox(QWidget* parent, const QString& title, const QString& text, const QString& details) {
  BoxSpec s(parent, title, text, details, QString(), kIconError);
  // The single button is both default and escape, so Enter and Escape close the box alike.
  s.words[0] = 12 | kMsgBtnDefault | kMsgBtnEscape;
  RunMessageBox(s);
}

void ShowOperationFailedBox(QWidget* parent, const QString& text, const QString& details) {
  ErrorBox(parent, QObject::tr("Operation failed"), text, details);
}

// Code 0 means no error and shows nothing. Returning the code lets a caller report and pass on an
// error in one expression.
unsigned IssueError(QWidget* parent, unsigned code, const ErrorTextMap* descriptions, const ErrorTextMap* sources) {
  if (code == 0) return 0;
  QString source, description;
  GetErrorSource(code, sources, source);
  GetErrorDescription(code, descriptions, description);
  // The source is escaped because it goes into markup. Both values are filled in by one arg()
  // call, so a "%2" inside the source text is not replaced. The code is shown in hexadecimal: 4660
  // appears as 0x1234.
  const QString details =
      QObject::tr("<nobr><b>Error source:</b> %1</nobr><br/><nobr><b>Error code:</b> 0x%2</nobr>")
          .arg(source.toHtmlEscaped(), QString::number(code, 16));
  ShowOperationFailedBox(ParentOrActive(parent), description, details);
  return code;
}

void IssueErrorMessage(QWidget* parent, const QString& text) { ShowOperationFailedBox(ParentOrActive(parent), text, QString()); }

// Unlike IssueErrorMessage, the caller chooses the title. The unnamed number is accepted but not
// used.
void IssueErrorMessageEx(QWidget* parent, const QString& title, unsigned, const QString& text) {
  ErrorBox(ParentOrActive(parent), title, text, QString());
}

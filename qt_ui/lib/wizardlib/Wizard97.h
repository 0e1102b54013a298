#pragma once
// The wizard dialog frame every wizard shares: a stack of pages, a header
// band over the interior pages, a separator and the Back, Next, Finish,
// Cancel and Help buttons, with the navigation between pages. Each page
// says through its flags which buttons it shows and which it enables.
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>

class CWizard97;
class QBoxLayout;
class QFrame;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QMovie;
class QPushButton;
class QShortcut;
class QStackedWidget;
class QVBoxLayout;

class CWizardPage : public QWidget {
  Q_OBJECT
 public:
  CWizardPage(CWizard97* wizard, int pageId, const QString& name);

  bool BackEnabled = true, NextEnabled = true, FinishEnabled = false, HelpEnabled = false, CancelEnabled = true;
  bool Loaded = true;
  bool HelpVisible = true, BackVisible = true, NextVisible = true, FinishVisible = true, CancelVisible = true;

  void SetBackEnabled(bool on);
  void SetNextEnabled(bool on);
  void SetFinishEnabled(bool on);
  void SetCancelEnabled(bool on);
  void SetPageId(int id);
  int PageId() const { return m_pageId; }
  CWizard97* Wizard() const { return m_wizard; }
  // A form of resource/ui/ into the page; its answer is Loaded.
  bool LoadForm(QWidget* parent, QObject* receiver, const QString& form, QWidget** widget);

 protected:
  void Update();
  int m_pageId;
  CWizard97* m_wizard;
};

class CInteriorPage : public CWizardPage {
  Q_OBJECT
 public:
  CInteriorPage(CWizard97* wizard, int pageId, const QString& title, const QString& subtitle, const QString& logo,
                const QString& name);
  void SetHeader(const QString& text);
  void SetSubHeader(const QString& text);
  QString Header() const { return m_title; }
  QString SubHeader() const { return m_subtitle; }
  QString LogoName() const { return m_logo; }
  bool LoadPageForm(const QString& form, QObject* receiver);
  void AddPageWidget(QWidget* widget);
  QVBoxLayout* PageLayout() const { return m_layout; }

 private:
  void RenewCaption();
  QVBoxLayout* m_layout;
  QString m_title, m_subtitle, m_logo;
};

class CDecorativePage : public CWizardPage {
  Q_OBJECT
 public:
  CDecorativePage(CWizard97* wizard, const QString& name, const QString& watermark, bool welcome);
  void SetTitle(const QString& text);
  void SetDescription(const QString& text);
  void SetNextText(const QString& text);
  bool LoadContentForm(const QString& form, QObject* receiver);
  bool IsWelcome() const { return m_welcome; }

 private:
  QVBoxLayout* m_column;
  QString m_contentName;
  QGroupBox* m_box;
  bool m_welcome;
};

class CWizard97 : public QDialog {
  Q_OBJECT
 public:
  CWizard97(QWidget* parent, const char* name, int style, bool modal, Qt::WindowFlags flags = {});
  ~CWizard97() override;

  void SetPictureNames(const QString& watermark, const QString& logo);
  bool AddDecorativePage(const QString& title, const QString& description, bool welcome, const QString& nextText,
                         const QString& form, QObject* receiver, const char* watermark);
  CInteriorPage* AddInteriorPage(int pageId, const QString& title, const QString& subtitle, const QString& logo,
                                 const char* name);
  void SetDecorativeNotes(const QString& text, const QString& linkText, const QString& icon);

  CWizardPage* GetCurrentPage() const;
  int CurrentPageId() const;
  int CurrentIndex() const { return m_current; }
  CWizardPage* GetPageById(int id) const;
  int PageIdAt(int index) const;
  bool IsAppropriateAt(int index);
  bool ShowPageById(int id);
  QPushButton* button(int which) const;
  void SetCancelAlwaysEnabled(bool on);
  bool CancelAlwaysEnabled() const { return m_cancelAlways; }
  void UpdateButtons();
  void LayOutDialog();
  int PageCount() const { return static_cast<int>(m_pages.size()); }
  int HorizontalUnit() const { return m_unitX; }
  int VerticalUnit() const { return m_unitY; }
  bool HasHeaderBand() const { return m_band != nullptr; }
  QString DefaultLogo() const { return m_logoName; }
  QString DefaultWatermark() const { return m_watermarkName; }
  // Dialog units to pixels.
  int DluX(int x) const { return x * m_unitX / 4; }
  int DluY(int y) const { return y * m_unitY / 8; }
  // Measures every page and makes the stack as tall as the tallest.
  void ComputeTallestPage();

  void ShowMovie(QWidget* widget, QMovie* movie, const char* label, bool run);
  QMovie* SetUpMovie(QWidget* widget, const QString& movie, const QByteArray& label);

  void reject() override;
  void setVisible(bool visible) override;

 public slots:
  virtual void OnPrevPage();
  virtual void OnNextPage();
  virtual void OnHelp();
  virtual void OnNotesLinkClicked() {}

 signals:
  void HelpClicked();
  void BeforePageChanged(int oldId, int newId, bool& allow);
  void AfterPageChanged(int newId, int oldId);

 protected:
  virtual void addPage(CWizardPage* page);
  virtual void insertPage(CWizardPage* page, int index);
  virtual void showPage(int index);
  virtual bool appropriate(int pageId);
  virtual void layOutButtonRow(QHBoxLayout* row);
  void changeEvent(QEvent* event) override;
  // A link in a message box's footnote.
  CWizardPage* PageAt(int index) const;

 private:
  void ComputeBaseUnits();
  void BuildHeaderBand();
  void LayOutHeaderBand();
  void UpdateHeaderBand(CWizardPage* page);
  bool SomeEarlierAppropriate(int index);
  QList<CWizardPage*> m_pages;
  QGroupBox* m_band = nullptr;
  QVBoxLayout* m_bandLayout = nullptr;
  QVBoxLayout* m_layout = nullptr;
  QStackedWidget* m_stack;
  QPushButton *m_back, *m_next, *m_finish, *m_cancel, *m_help;
  QFrame* m_line;
  QShortcut *m_left, *m_right;
  int m_unitX = 0, m_unitY = 0;
  QString m_watermarkName, m_logoName, m_logoShown;
  int m_current = 0;
  int m_tallest = 0;
  int m_style;
  bool m_firstShow = true;
  bool m_cancelAlways = false;
  bool m_raising = false;  // the stack is raising a page: see showPage
  QLabel *m_logoLabel = nullptr, *m_headerLabel = nullptr, *m_subHeaderLabel = nullptr;
  QFrame* m_bandLine = nullptr;
};

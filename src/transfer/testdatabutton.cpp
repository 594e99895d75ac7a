/*
 * A push button whose menu fills the hex editor with a generated pattern or a file's contents, or
 * saves the bytes on show. Each menu handler first asks for its input through a replaceable Choose
 * callback, then calls Generate, Load or Save, which open no dialogs themselves. Load and Save
 * hand back an error text, which the handlers show in a message box. Filling replaces the editor's
 * contents and brings its sheet to the front, so a save right afterwards writes those same bytes.
 */
#include "transfer/testdatabutton.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QMenu>
#include <QSaveFile>
#include <QSpinBox>

#include <string>

#include "engine/datafiles.h"
#include "widgets/hexeditor.h"
#include "widgets/memo.h"
#include "widgets/messages.h"
#include "widgets/pagecontrol.h"
#include "widgets/savetarget.h"

namespace {

struct PatternItem {
  const char *caption;
  transfer::PatternKind kind;
};

// The row order is also the combo box order: the dialog uses the current index to look up the kind
// here, so the box must hold exactly these rows.
const PatternItem kPatterns[] = {
    {"Counter (00 01 02 ...)", transfer::PatternKind::Counter},
    {"Random, from a seed", transfer::PatternKind::Random},
    {"All byte values", transfer::PatternKind::AllBytes},
    {"Alternating 55 AA", transfer::PatternKind::Alternating},
    {"Walking ones (01 02 04 ...)", transfer::PatternKind::WalkingOnes},
};

// The pattern dialog: kind, seed (random only) and size.
std::optional<TTestDataButton::PatternChoice> AskPattern(
    QWidget *parent, const TTestDataButton::PatternChoice &last) {
  QDialog dialog(parent);
  dialog.setWindowTitle(QStringLiteral("Generate test data"));
  auto *form = new QFormLayout(&dialog);
  auto *kind = new QComboBox(&dialog);
  for (const PatternItem &item : kPatterns) kind->addItem(QString::fromLatin1(item.caption));
  // If no row matches, the box stays on its first entry, so the index remains valid.
  for (int i = 0; i < kind->count(); ++i)
    if (kPatterns[i].kind == last.setting.kind) kind->setCurrentIndex(i);
  auto *seed = new QSpinBox(&dialog);
  seed->setRange(0, 2147483647);
  // QSpinBox holds an int, so only the low 31 bits of the seed are shown: 0x80000005 appears as 5.
  seed->setValue(static_cast<int>(last.setting.seed & 0x7FFFFFFF));
  auto *size = new QSpinBox(&dialog);
  size->setRange(1, TTestDataButton::kMaxPatternSize);
  // The spin box clamps this to its range, so a stored size of 0 would show as 1.
  size->setValue(static_cast<int>(last.size));
  size->setSuffix(QStringLiteral(" bytes"));
  form->addRow(QStringLiteral("&Pattern:"), kind);
  form->addRow(QStringLiteral("S&eed:"), seed);
  form->addRow(QStringLiteral("Si&ze:"), size);
  const auto seedShown = [kind, seed] {
    seed->setEnabled(kPatterns[kind->currentIndex()].kind == transfer::PatternKind::Random);
  };
  // Called once by hand, because the signal is connected only after the first selection was made.
  seedShown();
  QObject::connect(kind, &QComboBox::currentIndexChanged, &dialog, seedShown);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  form->addRow(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  TTestDataButton::PatternChoice choice;
  choice.setting.kind = kPatterns[kind->currentIndex()].kind;
  choice.setting.seed = static_cast<uint64_t>(seed->value());
  // Set for every kind, even when the seed box is disabled.
  choice.setting.seedGiven = true;
  choice.size = static_cast<std::size_t>(size->value());
  return choice;
}

}  // namespace

TTestDataButton::TTestDataButton(widgets::PageControl *page, QWidget *hexSheet,
                                 THexEditor *hexEditor, TMemo *memo, QWidget *parent)
    : QPushButton(QStringLiteral("Test data"), parent),
      page_(page),
      hexSheet_(hexSheet),
      hexEditor_(hexEditor),
      memo_(memo),
      menu_(new QMenu(this)) {
  // In a dialog, Qt makes push buttons auto-default, and Enter could then open this menu.
  setAutoDefault(false);
  menu_->addAction(QStringLiteral("&Generate..."), this, [this] { GenerateFromMenu(); });
  menu_->addAction(QStringLiteral("&Load from file..."), this, [this] { LoadFromMenu(); });
  menu_->addAction(QStringLiteral("&Save to file..."), this, [this] { SaveFromMenu(); });
  setMenu(menu_);
  // The callbacks call window() when they run, not now, so the dialogs get the right parent even
  // if the button is placed in a window later.
  ChoosePattern = [this] { return AskPattern(window(), last_); };
  ChooseOpenFile = [this](const QString &caption) {
    return QFileDialog::getOpenFileName(window(), caption);
  };
  ChooseSaveFile = [this](const QString &caption) {
    return QFileDialog::getSaveFileName(window(), caption);
  };
}

QByteArray TTestDataButton::ShownBytes() const {
  // Any page other than the hex sheet counts as the memo.
  return page_->ActivePage() == hexSheet_ ? hexEditor_->Data() : memo_->Bytes();
}

void TTestDataButton::Generate(const transfer::PatternSetting &setting, std::size_t size) {
  const std::string bytes = transfer::MakeTestPattern(setting, size);
  // The length is passed explicitly, so zero bytes in the pattern are kept; QByteArray makes its
  // own copy.
  hexEditor_->SetData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  page_->setCurrentWidget(hexSheet_);
}

bool TTestDataButton::Load(const QString &path, QString *error) {
  const QFileInfo info(path);
  // An early test for regular files, which lets the message name the real size. A file of exactly
  // kMaxFileSize passes. The read below has its own limit, as the file can grow in between.
  if (info.isFile() && info.size() > kMaxFileSize) {
    *error = QStringLiteral("Cannot load %1: it holds %2 bytes, more than the %3 a send takes")
                 .arg(path)
                 .arg(info.size())
                 .arg(kMaxFileSize);
    return false;
  }
  // Bounded whatever the file is (a device gives no size), and never waiting
  // on a FIFO.
  std::string why;
  bool tooLarge = false;
  const std::optional<std::string> bytes = transfer::ReadBoundedFile(
      QFile::encodeName(path).toStdString(), kMaxFileSize, &why, &tooLarge);
  // On failure the editor and the active page are left as they were.
  if (!bytes) {
    *error = tooLarge
                 ? QStringLiteral("Cannot load %1: it holds more than the %2 bytes a send takes")
                       .arg(path)
                       .arg(kMaxFileSize)
                 : QStringLiteral("Cannot read test data from %1: %2")
                       .arg(path, QString::fromStdString(why));
    return false;
  }
  hexEditor_->SetData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
  page_->setCurrentWidget(hexSheet_);
  return true;
}

bool TTestDataButton::Save(const QString &path, QString *error) const {
  QString why;
  const QString target = widgets::SaveTarget(path, &why);
  if (target.isEmpty()) {
    *error = QStringLiteral("Cannot save test data to %1: %2").arg(path, why);
    return false;
  }
  // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed open
  // or a short write leaves an existing file untouched.
  QSaveFile file(target);
  const QByteArray bytes = ShownBytes();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    *error = QStringLiteral("Cannot save test data to %1: %2").arg(path, file.errorString());
    return false;
  }
  return true;
}

void TTestDataButton::GenerateFromMenu() {
  const std::optional<PatternChoice> choice = ChoosePattern();
  if (!choice) return;
  // Kept so that the next dialog opens with these values; a cancelled dialog, or a direct call to
  // Generate, does not change them.
  last_ = *choice;
  Generate(choice->setting, choice->size);
}

void TTestDataButton::LoadFromMenu() {
  const QString path = ChooseOpenFile(QStringLiteral("Load test data"));
  // The file dialogs return an empty path when cancelled, which is not an error.
  if (path.isEmpty()) return;
  QString error;
  if (!Load(path, &error)) widgets::ShowMessage(this, error, widgets::MessageKind::Error);
}

void TTestDataButton::SaveFromMenu() {
  const QString path = ChooseSaveFile(QStringLiteral("Save test data"));
  if (path.isEmpty()) return;
  QString error;
  if (!Save(path, &error)) widgets::ShowMessage(this, error, widgets::MessageKind::Error);
}

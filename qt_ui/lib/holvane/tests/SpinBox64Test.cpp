// The 64-bit spin box: values past 32 bits, typing, stepping and wrapping,
// the validators, the megabyte mode and the slider's percentages.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/SpinBox64.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// Checks the 64-bit range model, the integer validator and the spin box, largely with numbers a
// 32-bit integer would cut off; kBig is 2^40, or 1,099,511,627,776. The range and validator tests
// work on plain objects, while the spin box tests need the application object first. Typed input
// goes to a shown box through its editor and is committed with Return before the value is read.
constexpr quint64 kBig = quint64{1} << 40;

// Types over the number (between prefix and suffix) and presses Return.
void Type(CSpinBox64& box, const QString& text) {
  box.selectAll();
  QTest::keyClicks(box.editor(), text);
  QTest::keyClick(box.editor(), Qt::Key_Return);
}

TEST(SpinBox64, HoldsValuesPastThirtyTwoBitsTypedAndStepped) {
  holvanetest::App();
  QWidget parent;
  // Created by its registered name, so the cast also proves that the factory gives the real class.
  auto* box = qobject_cast<CSpinBox64*>(CreateRegisteredWidget("CSpinBox64", &parent, "m_size"));
  ASSERT_NE(box, nullptr);
  box->setProperty("maxValue", QVariant::fromValue(kBig));
  // The step, 8,589,934,592, is itself past 32 bits, so one step up from 6,000,000,000 gives
  // 14,589,934,592.
  box->setLineStep64(quint64{1} << 33);
  QSignalSpy changed(box, qOverload<quint64>(&CSpinBox64::valueChanged));
  box->setValue(5'000'000'000ull);
  EXPECT_EQ(box->value(), 5'000'000'000ull);
  EXPECT_EQ(box->text(), "5000000000");
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).value<quint64>(), 5'000'000'000ull);

  parent.show();
  Type(*box, "6000000000");
  EXPECT_EQ(box->property("value").value<quint64>(), 6'000'000'000ull);
  QTest::keyClick(box->editor(), Qt::Key_Up);
  EXPECT_EQ(box->value(), 6'000'000'000ull + (quint64{1} << 33));
  QTest::keyClick(box->editor(), Qt::Key_Down);
  EXPECT_EQ(box->value(), 6'000'000'000ull);
  // Typed past the maximum: the validator refuses the last digit.
  Type(*box, "99999999999999");
  // Twelve nines still fit below 1,099,511,627,776 and a thirteenth does not, so the value stays
  // within the maximum.
  EXPECT_LE(box->value(), kBig);

  box->setValue(kBig);
  box->stepUp();
  EXPECT_EQ(box->value(), kBig);
  box->setWrapping(true);
  // Wrapping goes from one end exactly to the other; the size of the step is not carried over.
  box->stepUp();
  EXPECT_EQ(box->value(), 0u);
  box->stepDown();
  EXPECT_EQ(box->value(), kBig);
}

TEST(SpinBox64, RangeModelBoundsAndRefusesAnUpsideDownRange) {
  CRangeControl64 r;
  r.setRange(10, 5);
  // When the two ends conflict, the lower one wins and the range shrinks to the single value 10.
  EXPECT_EQ(r.minValue(), 10);
  EXPECT_EQ(r.maxValue(), 10);
  r.setMaxValue(qint64{1} << 50);
  r.setValue(qint64{1} << 51);
  EXPECT_EQ(r.rangeValue(), qint64{1} << 50);
  r.setMinValue(qint64{1} << 52);
  // A minimum raised above the maximum pulls the maximum and the value up with it.
  EXPECT_EQ(r.maxValue(), qint64{1} << 52);
  EXPECT_EQ(r.rangeValue(), qint64{1} << 52);
  r.setSteps(-3, -7);
  // The sign of a step is dropped.
  EXPECT_EQ(r.lineStep(), 3);
  EXPECT_EQ(r.pageStep(), 7);
}

// Counts the model's notifications.
struct CountingRange : CRangeControl64 {
  int values = 0, ranges = 0;
  void valueChange() override { ++values; }
  void rangeChange() override { ++ranges; }
};

TEST(SpinBox64, RangeModelNotifiesOnlyOnChange) {
  CountingRange r;
  EXPECT_EQ(r.rangeValue(), 0);
  EXPECT_EQ(r.maxValue(), 99);
  // Until the first change the previous value is -1, which lies outside the default range of 0 to
  // 99.
  EXPECT_EQ(r.prevValue(), -1);
  EXPECT_EQ(r.lineStep(), 1);
  EXPECT_EQ(r.pageStep(), 10);
  r.setValue(150);
  // 150 is limited to 99, and this counts as one change.
  EXPECT_EQ(r.rangeValue(), 99);
  EXPECT_EQ(r.values, 1);
  r.setValue(99);
  r.addLine();
  EXPECT_EQ(r.values, 1) << "at the maximum nothing changes";
  // The value before the first change was 0, so the 99 shows that calls which change nothing still
  // record the value they started from.
  EXPECT_EQ(r.prevValue(), 99);
  r.setMinValue(200);
  EXPECT_EQ(r.minValue(), 200);
  EXPECT_EQ(r.maxValue(), 200);
  EXPECT_EQ(r.rangeValue(), 200);
  EXPECT_EQ(r.prevValue(), 99);
  // One call moved both ends and the value, yet each kind of notification came once.
  EXPECT_EQ(r.ranges, 1);
  EXPECT_EQ(r.values, 2);
  CountingRange low;
  low.setMaxValue(-5);
  // The mirror case: a maximum set below the minimum pulls the minimum and the value down.
  EXPECT_EQ(low.minValue(), -5);
  EXPECT_EQ(low.maxValue(), -5);
  EXPECT_EQ(low.rangeValue(), -5);
  // Values past 32 bits are kept and compared exactly.
  CountingRange big;
  big.setMaxValue(5'000'000'001);
  big.setValue(5'000'000'000);
  big.addLine();
  // One step of 1 reaches the maximum, and the next one must not pass it.
  EXPECT_EQ(big.rangeValue(), 5'000'000'001);
  big.addLine();
  EXPECT_EQ(big.rangeValue(), 5'000'000'001);
  big.subtractLine();
  EXPECT_EQ(big.rangeValue(), 5'000'000'000);
}

TEST(SpinBox64, ValidatorFollowsTheRangeAndTheSign) {
  // Intermediate means more digits could still lead into the range: 5 in 10..100 can become 50,
  // and -5 in -50..-10 can become -50. 101 in 0..100 can only get larger, so it is Invalid, and a
  // lone minus is allowed only where the range has negative numbers. The twenty nines don't fit in
  // 64 bits and must be refused, not wrapped into some accepted number.
  const struct {
    qint64 bottom, top;
    const char* text;
    QValidator::State want;
  } cases[] = {
      {0, 100, "", QValidator::Intermediate},        {0, 100, "  ", QValidator::Intermediate},
      {-5, 100, "-", QValidator::Intermediate},      {0, 100, "-", QValidator::Invalid},
      {0, 100, "-1", QValidator::Invalid},           {0, 100, "abc", QValidator::Invalid},
      {0, 100, "100", QValidator::Acceptable},       {0, 100, "101", QValidator::Invalid},
      {10, 100, "5", QValidator::Intermediate},      {-5, 100, "-3", QValidator::Acceptable},
      {-5, 100, "-6", QValidator::Invalid},          {-50, -10, "-5", QValidator::Intermediate},
      {0, qint64{1} << 40, "1099511627776", QValidator::Acceptable},
      {0, 100, "99999999999999999999", QValidator::Invalid},
  };
  for (const auto& c : cases) {
    CInt64Validator v;
    v.setRange(c.bottom, c.top);
    QString text = c.text;
    // validate() takes the text and the position by non-const reference, so both need variables of
    // their own.
    int pos = 0;
    EXPECT_EQ(v.validate(text, pos), c.want) << c.text << " in " << c.bottom << ".." << c.top;
  }
}

TEST(SpinBox64, PrefixSuffixAndSpecialTextAreLeftOutOfTheNumber) {
  holvanetest::App();
  CSpinBox64 box;
  box.setMaxValue64(kBig);
  box.setPrefix("at ");
  box.setSuffix(" bytes");
  box.setSpecialValueText("Auto");
  // The value is at its minimum, 0, where the special text replaces number, prefix and suffix
  // together.
  EXPECT_EQ(box.text(), "Auto");
  // This is 2^32 + 1, which would come out as 1 if it were cut to 32 bits.
  box.setValue(4'294'967'297ull);
  EXPECT_EQ(box.text(), "at 4294967297 bytes");
  EXPECT_EQ(box.cleanText(), "4294967297");
  box.show();
  Type(box, "8589934592");
  EXPECT_EQ(box.value(), 8'589'934'592ull);
  EXPECT_EQ(box.text(), "at 8589934592 bytes");
  // Selected through the editor, so the prefix and suffix are replaced too; the special text has
  // to stand alone to be read as the minimum.
  box.editor()->selectAll();
  QTest::keyClicks(box.editor(), "Auto");
  QTest::keyClick(box.editor(), Qt::Key_Return);
  EXPECT_EQ(box.value(), 0u);
  const QValidator* v = box.findChild<QValidator*>("validator64");
  ASSERT_NE(v, nullptr);
  QString partial = "Au";
  int pos = 2;
  // "Au" can still grow into "Auto", while "Aux" can't, so the second is refused outright.
  EXPECT_EQ(v->validate(partial, pos), QValidator::Intermediate);
  QString other = "Aux";
  EXPECT_EQ(v->validate(other, pos), QValidator::Invalid);
}

TEST(SpinBox64, SizeModeShowsAndReadsMegabytes) {
  holvanetest::App();
  CSpinBox64 box;
  box.setMaxValue64(kBig);
  box.setProperty("TextMode", CSpinBox64::SpinTextSize);
  // The unit follows the value: 0 is shown in bytes, and 3 << 20 = 3,145,728 as megabytes.
  EXPECT_EQ(box.suffix(), " Bytes");
  box.setValue(quint64{3} << 20);
  EXPECT_EQ(box.suffix(), " MB");
  EXPECT_EQ(box.text(), FormatMegabytes(quint64{3} << 20) + " MB");
  box.show();
  // Written with the system locale, as the decimal separator may be a comma. 1.5 * 1,048,576 is
  // 1,572,864.
  Type(box, QLocale::system().toString(1.5));
  EXPECT_EQ(box.value(), 1'572'864u);
  box.setLineStep64(1'048'576);
  Type(box, QLocale::system().toString(0.0001));
  // 0.0001 MB is about 105 bytes, less than one step; the box takes a whole step of 1,048,576
  // rather than falling to 0.
  EXPECT_EQ(box.value(), 1'048'576u);
  box.setValue(0);
  EXPECT_EQ(box.text(), "0 Bytes");

  // Locale mode takes any text into the edit and reads plain digits.
  box.setProperty("TextMode", CSpinBox64::SpinTextLocale);
  box.setSuffix("");
  Type(box, "12345678901");
  EXPECT_EQ(box.value(), 12'345'678'901ull);
  // The digits are typed plain, but shown with the locale's grouping, which %L1 applies.
  EXPECT_EQ(box.text(), QStringLiteral("%L1").arg(12'345'678'901ull));
}

TEST(SpinBox64, SliderShowsPercentagesAndSetsTheValue) {
  holvanetest::App();
  CSpinBox64 box;
  box.setMinValue64(1000);
  box.setMaxValue64(1000 + kBig);
  box.setValue(1001);
  // One above the minimum is far less than one percent of 2^40, yet the slider shows 1, and one
  // below the maximum shows 99, so position 0 is not used for a value that has left the minimum.
  EXPECT_EQ(box.SliderPosition(), 1);
  box.setValue(1000 + kBig - 1);
  EXPECT_EQ(box.SliderPosition(), 99);
  box.setValue(1000);
  EXPECT_EQ(box.SliderPosition(), 0);
  // Only a visible slider sets the value.
  box.SliderValueChanged(50);
  EXPECT_EQ(box.value(), 1000u);
  // A child widget does not count as visible until its window is shown, so the box is shown before
  // its slider.
  box.show();
  box.ShowSlider(true);
  ASSERT_TRUE(box.SliderVisible());
  box.SliderValueChanged(50);
  // Half of the range is added to the minimum: 1000 + 549,755,813,888.
  EXPECT_EQ(box.value(), 1000 + kBig / 2);
  EXPECT_EQ(box.SliderPosition(), 50);
  box.SliderBtnPressed();
  // With the slider open, the button closes it.
  EXPECT_FALSE(box.SliderVisible());
}

}  // namespace

#include <gtest/gtest.h>
#include <QSignalSpy>
#include <QTest>

#include <vector>

#include "widgets/dxfcheckbox.h"

namespace {

struct CheckBoxFixture : ::testing::Test {
  TdxfCheckBox box{QStringLiteral("Loop")};
  std::vector<bool> seen;  // the state each handler call saw
  QObject *sender = nullptr;

  void SetUp() override {
    box.OnClick = [this](QObject *s) {
      sender = s;
      seen.push_back(box.Checked());
    };
    box.show();
  }
};

TEST_F(CheckBoxFixture, ProgramChangesRunTheHandlerOnceAndSameValueSetsNever) {
  box.SetChecked(false);  // already unchecked
  EXPECT_TRUE(seen.empty());

  box.SetChecked(true);
  box.SetChecked(true);
  box.setChecked(false);
  box.setChecked(false);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(sender, &box);
}

TEST_F(CheckBoxFixture, UserClicksAndSpaceRunTheHandlerPerChange) {
  QTest::mouseClick(&box, Qt::LeftButton, Qt::NoModifier, box.rect().center());
  EXPECT_TRUE(box.Checked());
  QTest::mouseClick(&box, Qt::LeftButton, Qt::NoModifier, box.rect().center());
  box.setFocus();
  QTest::keyClick(&box, Qt::Key_Space);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

TEST(CheckBox, WithoutHandlerChangesAreHarmless) {
  TdxfCheckBox box;
  box.SetChecked(true);
  box.SetChecked(false);
  EXPECT_FALSE(box.Checked());
}

}  // namespace

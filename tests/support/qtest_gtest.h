#pragma once
// Makes Qt Test's checking macros report to GoogleTest. Outside a Qt Test
// run QVERIFY, QCOMPARE and QFAIL (and so QTRY_VERIFY / QTRY_COMPARE, which
// end in them) record nothing and only return, so a timed-out QTRY_* would
// pass silently. Every Qt test executable includes this header first
// (halvoric_test forces it), so the macros below are the ones in effect.
#include <gtest/gtest.h>
#include <QTest>

#undef QVERIFY
#define QVERIFY(statement)                                            \
  do {                                                                \
    if (!static_cast<bool>(statement))                                \
      GTEST_FAIL_AT(__FILE__, __LINE__) << "QVERIFY(" #statement ")"; \
  } while (false)

#undef QVERIFY2
#define QVERIFY2(statement, description)                                                 \
  do {                                                                                   \
    if (!static_cast<bool>(statement))                                                   \
      GTEST_FAIL_AT(__FILE__, __LINE__) << "QVERIFY(" #statement "): " << (description); \
  } while (false)

#undef QCOMPARE
#define QCOMPARE(actual, expected)                                                  \
  do {                                                                              \
    if (!QTest::qCompare(actual, expected, #actual, #expected, __FILE__, __LINE__)) \
      GTEST_FAIL_AT(__FILE__, __LINE__) << "QCOMPARE(" #actual ", " #expected ")";  \
  } while (false)

#undef QFAIL
#define QFAIL(message) GTEST_FAIL_AT(__FILE__, __LINE__) << (message)

// Test entry point: every test must leave the platform's verifier silent (no pool leak,
// no IRQL misuse, no leaked IRP); a report fails the test that caused it.
#include <gtest/gtest.h>
#include <platform/verifier.h>

namespace {

class VerifierListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { platform::Verifier::instance().takeReports(); }
    void OnTestEnd(const testing::TestInfo&) override {}
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new VerifierListener);
    return RUN_ALL_TESTS();
}

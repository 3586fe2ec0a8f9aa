// The request/reply transport: judgement of replies on the wire, replies in
// pieces, late, foreign and overlong datagrams, a silent hand.
#include "test_industry_support.h"

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace industry_test {
namespace {

const double NO_VALUE = std::numeric_limits<double>::quiet_NaN();

// One exchange: a simulator set-up, the command sent with three attempts, the expected result,
// value and request count, and the lines it prints.
struct ExchangeCase {
    const char* name;
    std::function<void(NetworkHandSim&)> setUp;
    std::string command;
    int result;
    double value;  // NaN: left untouched
    std::size_t requests;
    Lines lines;
};

void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.name; }

class Judgement : public IndustryClientTest, public testing::WithParamInterface<ExchangeCase> {};

// Three attempts each: whatever ends the exchange shows in the count of requests.
TEST_P(Judgement, OfTheReplyOnTheWire) {
    const ExchangeCase& c = GetParam();
    c.setUp(*sim);
    // The value starts as NaN, so NaN afterwards shows that sendAndParseResponse never wrote it.
    double value = NO_VALUE;
    int result = 0;
    const Lines lines = capturedLines([&] { result = transport().sendAndParseResponse(c.command, 3, value); });

    EXPECT_EQ(result, c.result);
    if (std::isnan(c.value)) {
        EXPECT_TRUE(std::isnan(value)) << value;
    } else {
        EXPECT_DOUBLE_EQ(value, c.value);
    }
    // Each attempt resends the same command, so the request count equals the attempts used.
    EXPECT_EQ(sim->requests(), Lines(c.requests, c.command));
    EXPECT_EQ(lines, c.lines);
    // The lock is free again: the next exchange goes through.
    sim->updateFaults([](NetworkHandFaults& f) { f = NetworkHandFaults{}; });
    EXPECT_EQ(transport().sendAndParseResponse("SR", 1), 0);
}

auto numberText(const char* text) {
    return [text](NetworkHandSim& sim) { sim.updateFaults([text](NetworkHandFaults& f) { f.numberText = text; }); };
}

const Lines NEVER_COMPLETES = {NOT_COMPLETE, TIMEOUT_WARNING, NOT_COMPLETE, TIMEOUT_WARNING, NOT_COMPLETE, TIMEOUT_WARNING};

// A leading minus, a lower-case exponent and a trailing point all complete the reply. A plus sign,
// an upper-case E or a leading point never do, so each of the three attempts prints an incomplete
// notice and a timeout, and the result is EAGAIN. 1e999 completes with 0 but leaves the value NaN.
INSTANTIATE_TEST_SUITE_P(
    Forms, Judgement,
    testing::Values(
        ExchangeCase{"Integer", [](NetworkHandSim& s) { s.updateState([](NetworkHandState& h) { h.position = 734, h.ui1 = 734; }); },
                     "PU", 0, 734, 1, {}},
        ExchangeCase{"Negative", numberText("-12.5"), "IQ", 0, -12.5, 1, {}},
        ExchangeCase{"Exponent", numberText("1.5e-3"), "IQ", 0, 0.0015, 1, {}},
        ExchangeCase{"TrailingPoint", numberText("5."), "IQ", 0, 5.0, 1, {}},
        ExchangeCase{"NegativeExponentDigitsOnly", numberText("-2e3"), "IQ", 0, -2000.0, 1, {}},
        // Beyond a double: complete, but no reading.
        ExchangeCase{"BeyondDoubleRange", numberText("1e999"), "IQ", 0, NO_VALUE, 1, {}},
        ExchangeCase{"Acknowledgement", [](NetworkHandSim&) {}, "UI[1]=950", 0, NO_VALUE, 1, {}},
        ExchangeCase{"Rejection", [](NetworkHandSim& s) { s.updateFaults([](NetworkHandFaults& f) { f.rejected.insert("PU"); }); },
                     "PU", -1, NO_VALUE, 1, {"ERROR: wrong command sent."}},
        ExchangeCase{"PlusSign", numberText("+1"), "IQ", EAGAIN, NO_VALUE, 3, NEVER_COMPLETES},
        ExchangeCase{"UpperCaseExponent", numberText("1E3"), "IQ", EAGAIN, NO_VALUE, 3, NEVER_COMPLETES},
        ExchangeCase{"LeadingPoint", numberText(".5"), "IQ", EAGAIN, NO_VALUE, 3, NEVER_COMPLETES}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

TEST(ParseResponse, TriesOnlyTheFirstOccurrenceOfEachForm) {
    using Implementation = ImplementationAccess::Implementation;
    struct Row {
        const char* reply;
        int judgement;
    };
    // Only the first place each form appears is judged. A late IQ reply ahead keeps the PU reply
    // incomplete, a reply without its closing semicolon gives -2, and an acknowledgement ahead of
    // the rejection text gives 0, where the rejection alone gives -1.
    const Row rows[] = {
        {"PU;\n\r734;", 0},
        {"PU;\n\r734", -2},
        {"IQ;\n\r0.2;PU;\n\r734;", -2},  // a late reply ahead never completes
        {"XPU;\n\r;", -2},
        {"PU;\n\r;PU;\n\r\x02?;", 0},
        {"PU;\n\r\x02?;", -1},
    };
    for (const Row& row : rows) {
        double value = 0;
        // Output is captured and then dropped, so judgement messages stay out of the test log.
        testing::internal::CaptureStdout();
        EXPECT_EQ(Implementation::parseResponse("PU", row.reply, value), row.judgement) << row.reply;
        testing::internal::GetCapturedStdout();
    }
}

using Transport = IndustryClientTest;

TEST_F(Transport, JoinsAReplySplitOverTwoDatagrams) {
    // The first datagram alone prints one incomplete notice, and the second completes the same
    // request, so IQ is sent once.
    sim->updateFaults([](NetworkHandFaults& f) { f.split = true; });
    sim->updateState([](NetworkHandState& h) { h.current = -12.5; });
    double value = 0;
    const Lines lines = capturedLines([&] { value = transport().getMeasurement("IQ", 3); });
    EXPECT_EQ(value, -12.5);
    EXPECT_EQ(lines, Lines{NOT_COMPLETE});
    EXPECT_EQ(sim->requests(), Lines{"IQ"});
}

TEST_F(Transport, ALateReplyAheadCostsOneAttempt) {
    // Delayed by 150 ms, the PU reply misses the single attempt's wait and arrives later, ahead of
    // the next exchange.
    sim->updateFaults([](NetworkHandFaults& f) { f.lateMs = 150; });
    capturedLines([&] { EXPECT_TRUE(std::isnan(transport().getMeasurement("PU", 1))); });
    sim->updateFaults([](NetworkHandFaults& f) { f.lateMs = 0; });
    ASSERT_TRUE(sim->waitForRequests(1, std::chrono::seconds(5)));
    ASSERT_TRUE(sim->waitForRepliesSent(std::chrono::seconds(5)));  // the late "PU" reply is queued now

    sim->updateState([](NetworkHandState& h) { h.current = 0.2; });
    double value = 0;
    // The first IQ attempt reads the stale PU reply with its own reply behind it, judges them
    // incomplete twice and times out. The second attempt succeeds, so IQ is sent twice.
    const Lines lines = capturedLines([&] { value = transport().getMeasurement("IQ", 3); });
    EXPECT_EQ(value, 0.2);
    EXPECT_EQ(lines, (Lines{NOT_COMPLETE, NOT_COMPLETE, TIMEOUT_WARNING}));
    EXPECT_EQ(sim->requests(), (Lines{"PU", "IQ", "IQ"}));
}

TEST_F(Transport, DropsRepliesFromAnotherSource) {
    // Replies from testAddress(1) are dropped, so all three attempts time out.
    sim->updateFaults([](NetworkHandFaults& f) { f.foreignAddress = testAddress(1); });
    const Lines lines = capturedLines([&] { EXPECT_TRUE(std::isnan(client->getPosition())); });
    EXPECT_EQ(countOf(lines, TIMEOUT_WARNING), 3u);
    EXPECT_EQ(sim->requests(), Lines(3, "PU"));

    // Still addressing the hand itself; a foreign copy ahead of the genuine
    // reply is dropped, so nothing is left queued for the next exchange.
    sim->updateFaults([](NetworkHandFaults& f) { f.foreignCopy = true; });
    // Position 1900 is 50 percent of 3800 and current 0.3 is 75 percent of 0.4. One request each
    // shows that the foreign copy left nothing queued.
    sim->updateState([](NetworkHandState& h) { h.position = 1900, h.ui1 = 1900, h.current = 0.3; });
    sim->clearRequests();
    capturedLines([&] {
        EXPECT_DOUBLE_EQ(client->getPosition(), 50.0);
        EXPECT_DOUBLE_EQ(client->getCurrent(), 75.0);
    });
    EXPECT_EQ(sim->requests(), (Lines{"PU", "IQ"}));
}

TEST_F(Transport, ReadsOnly128BytesOfADatagram) {
    sim->updateState([](NetworkHandState& h) { h.position = 734, h.ui1 = 734; });
    // At 128 bytes the datagram is read whole and still parses to 734.
    sim->updateFaults([](NetworkHandFaults& f) { f.overlongLength = 128; });
    capturedLines([&] { EXPECT_EQ(transport().getMeasurement("PU", 1), 734); });

    // One byte more and the closing ";" is what gets cut.
    sim->updateFaults([](NetworkHandFaults& f) { f.overlongLength = 129; });
    double value = 0;
    const Lines lines = capturedLines([&] { value = transport().getMeasurement("PU", 1); });
    EXPECT_TRUE(std::isnan(value));
    EXPECT_EQ(lines, (Lines{NOT_COMPLETE, TIMEOUT_WARNING}));
}

TEST_F(Transport, GivesUpOnASilentHandAfterThreeAttempts) {
    sim->updateFaults([](NetworkHandFaults& f) { f.silent = true; });
    double value = 0;
    Lines lines;
    // Three silent attempts take between 0.29 and 1.5 seconds, and the exchange after them also
    // reports EAGAIN.
    const double seconds = secondsOf([&] { lines = capturedLines([&] { value = transport().getMeasurement("PU", 3); }); });
    EXPECT_TRUE(std::isnan(value));
    EXPECT_EQ(lines, Lines(3, TIMEOUT_WARNING));
    EXPECT_EQ(sim->requests(), Lines(3, "PU"));
    EXPECT_GE(seconds, 0.29);
    EXPECT_LT(seconds, 1.5);
    EXPECT_EQ(transport().sendAndParseResponse("PU", 3), EAGAIN);
}

TEST_F(Transport, KeepsEachRequestWithItsReplyAcrossThreads) {
    // Each thread reads 25 times and both expect 50 percent (position 1900, current 0.2). A reply
    // handed to the wrong thread would give another number, and exactly 50 requests show that
    // nothing was resent.
    sim->updateState([](NetworkHandState& h) { h.position = 1900, h.ui1 = 1900, h.current = 0.2; });
    auto reads = [&](std::function<double()> read, double expected) {
        for (int i = 0; i < 25; ++i) EXPECT_DOUBLE_EQ(read(), expected);
    };
    capturedLines([&] {
        std::thread positions(reads, [&] { return client->getPosition(); }, 50.0);
        std::thread currents(reads, [&] { return client->getCurrent(); }, 50.0);
        positions.join();
        currents.join();
    });
    EXPECT_EQ(sim->requestCount(), 50u);
}

}  // namespace
}  // namespace industry_test

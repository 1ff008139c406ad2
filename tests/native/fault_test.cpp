#include "fault.hpp"

#include <execinfo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "backtrace.hpp"
#include "pme_recip.hpp"
#include "reference.hpp"
#include "subprocess.hpp"

namespace {

using kavle::Vec3;

// The message of the fault that `f` raises, or "" when it raises none.
template <class F>
std::string fault_of(F&& f) {
    try {
        f();
    } catch (const kavle::Fault& fault) {
        EXPECT_EQ(std::string(fault.where().file_name()).rfind("src/", 0), 0u) << fault.where().file_name();
        return fault.message();
    }
    return "";
}

const std::vector<Vec3> atoms{{0.1f, 0.2f, 0.3f}, {0.7f, 0.5f, 0.9f}, {0.35f, 0.8f, 0.05f}, {0.9f, 0.1f, 0.6f}};
const std::vector<float> charges{0.5f, -0.25f, 1.0f, -1.25f};

void expect_same_forces(const kavle::ForceResult& a, const kavle::ForceResult& b) {
    ASSERT_EQ(a.forces.size(), b.forces.size());
    for (std::size_t i = 0; i < a.forces.size(); ++i) {
        EXPECT_EQ(ref::bits(a.forces[i].x), ref::bits(b.forces[i].x)) << i;
        EXPECT_EQ(ref::bits(a.forces[i].y), ref::bits(b.forces[i].y)) << i;
        EXPECT_EQ(ref::bits(a.forces[i].z), ref::bits(b.forces[i].z)) << i;
    }
    EXPECT_NEAR(a.energy, b.energy, 2e-7f * std::abs(b.energy));
}

TEST(Faults, LengthMismatchLeavesTheEngineUsable) {
    const struct {
        std::size_t posits, q;
    } cases[] = {{3, 2}, {0, 1}, {1, 0}, {10, 12}, {4, 3}};
    kavle::PmeRecip fresh({8, 6, 10}, {1.0f, 1.0f, 1.0f}, 2.5f);
    const kavle::ForceResult expected = fresh.forces(atoms, charges);
    for (const auto& c : cases) {
        kavle::PmeRecip pme({8, 6, 10}, {1.0f, 1.0f, 1.0f}, 2.5f);
        const std::vector<Vec3> posits(c.posits, Vec3{0.5f, 0.5f, 0.5f});
        const std::vector<float> q(c.q, 1.0f);
        EXPECT_EQ(fault_of([&] { pme.forces(posits, q); }),
                  "assertion `left == right` failed\n  left: " + std::to_string(c.posits) +
                      "\n right: " + std::to_string(c.q));
        expect_same_forces(pme.forces(atoms, charges), expected);
    }
}

// Grids of 2^60 values or more would need 2^63 bytes or more; a product that wraps past 2^64 to
// such a size is the same fault.
TEST(Faults, ChargeGridBeyondTheAddressableSize) {
    const std::uint64_t m = std::uint64_t{1} << 20;
    const std::uint64_t g = std::uint64_t{1} << 22;
    const kavle::GridSizes sizes[] = {{m, m, m}, {m, m, 2 * m}, {g, g, g + (std::uint64_t{1} << 16)}};
    for (const kavle::GridSizes& n : sizes) {
        kavle::PmeRecip pme(n, {1.0f, 1.0f, 1.0f}, 1.0f);
        const std::vector<Vec3> one{{0.0f, 0.0f, 0.0f}};
        const std::vector<float> q{1.0f};
        for (int call = 0; call < 2; ++call) EXPECT_EQ(fault_of([&] { pme.forces(one, q); }), "capacity overflow");
    }
}

// 4194304^3 = 2^66 wraps to an empty grid: the atom's first point (n-1, n-1, n-1) is the first
// index tested, or with no atoms the first row of the forward transform.
TEST(Faults, WrappedEmptyGrid) {
    const std::uint64_t n = std::uint64_t{1} << 22;
    kavle::PmeRecip pme({n, n, n}, {1.0f, 1.0f, 1.0f}, 1.0f);
    const std::uint64_t first = (n - 1) + n * ((n - 1) + n * (n - 1));
    const std::string index_fault = "index out of bounds: the len is 0 but the index is " + std::to_string(first);
    const std::vector<Vec3> one{{0.0f, 0.0f, 0.0f}};
    const std::vector<float> q{1.0f};
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(fault_of([&] { pme.forces(one, q); }), index_fault);
        EXPECT_EQ(fault_of([&] { pme.forces({}, {}); }),
                  "range end index 4194304 out of range for slice of length 0");
    }
    // Another atom: its first point is base - 1 on every axis.
    const std::vector<Vec3> inside{{0.5f, 0.25f, 0.75f}};
    const std::uint64_t ix = n / 2 - 1, iy = n / 4 - 1, iz = 3 * n / 4 - 1;
    EXPECT_EQ(fault_of([&] { pme.forces(inside, q); }),
              "index out of bounds: the len is 0 but the index is " + std::to_string(ix + n * (iy + n * iz)));
}

// Memory exhaustion is not a fault: the call fails with bad_alloc and everything stays usable.
TEST(Faults, GridThatCannotBeAllocated) {
    const std::uint64_t m = std::uint64_t{1} << 20;
    kavle::PmeRecip huge({m, m, m / 2}, {1.0f, 1.0f, 1.0f}, 1.0f);
    EXPECT_THROW(huge.forces(atoms, charges), std::bad_alloc);
    kavle::PmeRecip pme({8, 6, 10}, {1.0f, 1.0f, 1.0f}, 2.5f);
    kavle::PmeRecip fresh({8, 6, 10}, {1.0f, 1.0f, 1.0f}, 2.5f);
    expect_same_forces(pme.forces(atoms, charges), fresh.forces(atoms, charges));
}

// In a fresh process the capacity fault comes before the pool is started.
TEST(Faults, CapacityFaultDoesNotStartThePool) {
    const probe::Outcome o = probe::run({"grid", "1048576", "1048576", "1048576"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(probe::field(o.out, "eval.fault"), "capacity overflow");
    EXPECT_EQ(probe::field(o.out, "eval.started"), "0");
    EXPECT_EQ(probe::field(o.out, "eval.threads"), probe::threads(0));
}

TEST(Faults, IndexFaultDoesNotStartThePool) {
    const probe::Outcome o = probe::run({"grid", "4194304", "4194304", "4194304"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(probe::field(o.out, "eval.fault"),
              "index out of bounds: the len is 0 but the index is 18446744073709551615");
    EXPECT_EQ(probe::field(o.out, "eval.started"), "0");
}

// Each fault is reported once on fd 2: a line break, the thread and the source location relative
// to the repository, the message; the note on backtraces follows the first report only.
TEST(Faults, ReportLayout) {
    const std::string header = "\nthread '<unnamed>' panicked at ";
    const std::string assertion = "assertion failed: n\\.0 >= 4 && n\\.1 >= 4 && n\\.2 >= 4\n";
    const std::regex layout("\nthread '<unnamed>' panicked at (src/[A-Za-z0-9_]+\\.cpp):([0-9]+):([0-9]+):\n" +
                            assertion + "([^\n]*KAVLE_BACKTRACE[^\n]*)\n" +
                            "\nthread '<unnamed>' panicked at \\1:\\2:\\3:\n" + assertion +
                            "\nthread '<unnamed>' panicked at tests/native/probe\\.cpp:[0-9]+:[0-9]+:\n"
                            "fault in piece 17\n");
    for (const char* backtrace : {static_cast<const char*>(nullptr), "0"}) {
        std::map<std::string, std::string> env;
        if (backtrace != nullptr) env["KAVLE_BACKTRACE"] = backtrace;
        const probe::Outcome o = probe::run({"reports"}, env);
        ASSERT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(probe::field(o.out, "first.fault"), "assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4");
        EXPECT_EQ(probe::field(o.out, "second.fault"), "assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4");
        EXPECT_EQ(probe::field(o.out, "pass.fault"), "fault in piece 17");
        EXPECT_TRUE(std::regex_match(o.err, layout)) << "KAVLE_BACKTRACE=" << (backtrace ? backtrace : "unset")
                                                     << ", fd 2 was:\n" << o.err;
    }
}

// A symboliser that gives, address after address, the answers of its script: -1 fails, 0 knows
// nothing, 2 gives an inlined call in kavle::g() at src/g.cpp:7 and the function holding it.
struct Scripted {
    std::vector<int> answers;
    std::size_t asked = 0;

    static int resolve(void* context, std::uintptr_t, std::span<kavle::backtrace::Location> out) noexcept {
        auto& self = *static_cast<Scripted*>(context);
        const int answer = self.answers.at(self.asked++);
        if (answer == 2) {
            out[0] = {"_ZN5kavle1gEv", "src/g.cpp", 7};
            out[1] = {"kavle::f()", "src/f.cpp", 12};
        }
        return answer;
    }
};

std::string regex_escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::string hex16(void* pc) {
    char text[19];
    std::snprintf(text, sizeof text, "%016jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(pc)));
    return text;
}

struct FramesCase {
    const char* name;
    bool null_symboliser;
    std::vector<int> answers;  // per frame; only those up to the first failure are asked
    bool full;
};

class WrittenFrames : public ::testing::TestWithParam<FramesCase> {};

// Whatever the symboliser answers, every frame gets its numbered entry: readable where it was
// resolved, raw (object, offset, address) where it knew nothing, and raw from its failure on.
TEST_P(WrittenFrames, FallBackToRawFrames) {
    const FramesCase& c = GetParam();
    void* frames[4];
    ASSERT_EQ(::backtrace(frames, 4), 4);
    Scripted scripted{c.answers};
    const kavle::backtrace::Symboliser symboliser{&Scripted::resolve, &scripted};
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    kavle::backtrace::write_frames(fileno(file), frames, c.null_symboliser ? nullptr : &symboliser, c.full);
    std::rewind(file);
    std::string written;
    for (int ch; (ch = std::fgetc(file)) != EOF;) written += static_cast<char>(ch);
    std::fclose(file);

    std::string pattern;
    std::size_t asked = 0;
    bool failed = c.null_symboliser;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string number = "   " + std::to_string(i) + ": ";
        const int answer = failed ? -1 : c.answers[i];
        if (!failed) ++asked;
        failed = failed || answer < 0;
        if (answer != 2) {
            pattern += regex_escaped(number) + "[^\n]*\\[0x[0-9a-f]+\\]\n";
        } else if (c.full) {
            const std::string gap(21, ' ');
            pattern += regex_escaped(number + "0x" + hex16(frames[i]) + " - kavle::g()\n" + gap +
                                     "             at src/g.cpp:7\n      " + gap + "kavle::f()\n" + gap +
                                     "             at src/f.cpp:12\n");
        } else {
            pattern += regex_escaped(number + "kavle::g()\n             at src/g.cpp:7\n"
                                              "      kavle::f()\n             at src/f.cpp:12\n");
        }
    }
    EXPECT_TRUE(std::regex_match(written, std::regex(pattern))) << written;
    EXPECT_EQ(scripted.asked, asked);
}

INSTANTIATE_TEST_SUITE_P(
    Symbolisers, WrittenFrames,
    ::testing::Values(FramesCase{"none", true, {}, false}, FramesCase{"fails_at_once", false, {-1, 2, 2, 2}, false},
                      FramesCase{"fails_after_one", false, {2, -1, 2, 2}, false},
                      FramesCase{"fails_after_one_full", false, {2, -1, 2, 2}, true},
                      FramesCase{"knows_one_frame_not", false, {2, 0, 2, 2}, false},
                      FramesCase{"knows_all", false, {2, 2, 2, 2}, true}),
    [](const ::testing::TestParamInfo<FramesCase>& info) { return info.param.name; });

[[gnu::noinline]] void* return_address() { return __builtin_return_address(0); }

// The engine's reader finds this file's own line tables, with the path relative to the repository.
TEST(DebugInfo, NamesTheFunctionFileAndLine) {
    void* const pc = return_address();
    const int line = __LINE__ - 1;
    const kavle::backtrace::Symboliser* reader = kavle::backtrace::debug_info();
    ASSERT_NE(reader, nullptr);
    kavle::backtrace::Location found[16];
    const int count = reader->resolve(reader->context, reinterpret_cast<std::uintptr_t>(pc), std::span(found));
    ASSERT_GE(count, 1);
    const kavle::backtrace::Location& own = found[count - 1];
    ASSERT_NE(own.function, nullptr);
    EXPECT_NE(std::string(own.function).find("DebugInfo_NamesTheFunctionFileAndLine_Test"), std::string::npos)
        << own.function;
    ASSERT_NE(own.file, nullptr);
    EXPECT_EQ(std::string(own.file), "tests/native/fault_test.cpp");
    EXPECT_EQ(own.line, line);
}

}  // namespace

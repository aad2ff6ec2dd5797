// Throughput of a standard upgrade against the simulated device: the whole stack (task, file
// system, driver, packet layer) over the in-process line and over a real TCP socket.
#include "devsim/bootloadersim.h"
#include "devsim/bundlewriter.h"
#include "bundle/firmwarebundle.h"
#include "log/log.h"
#include "tolvekio/posix/tcplinemanager.h"
#include "devsim/simserver.h"
#include "l2bl/standardl2bldriver.h"
#include "tolvekio/standardtlmx.h"
#include "tasks/task.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace {


// The fill is i * 13 cut to a byte, giving 0, 13, 26 and so on with 19 * 13 = 247 followed by 4.
// It repeats after 256 bytes, so runs of the same size upload identical data.
QSharedPointer<GenericBundle> makeBundle(const QTemporaryDir& dir, size_t imageBytes) {
    devsim::BundleWriter w;
    std::vector<uint8_t> image(imageBytes);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13);
    w.addImage(202, 0, devsim::bundleImage("top.rbf", "fpga", 0, image));
    const std::string path = dir.filePath("bench.fw").toStdString();
    w.write(path);
    QSharedPointer<GenericBundle> bundle(new FirmwareBundle);
    bundle->open(QString::fromStdString(path));
    return bundle;
}

void upgrade(benchmark::State& state, bool overTcp) {
    QTemporaryDir dir;
    const size_t bytes = static_cast<size_t>(state.range(0));
    QSharedPointer<GenericBundle> bundle = makeBundle(dir, bytes);
    for (auto _ : state) {
        // Setup stays off the clock, and a fresh preset device for each iteration keeps one
        // upgrade from starting on the result of the last.
        state.PauseTiming();
        auto device = devsim::BootloaderSim::preset(202);
        devsim::SimServer server(device);
        std::unique_ptr<tolvekio::IoLine> line;
        if (overTcp) {
            // Port 0 lets the system pick a free port, and the returned number goes into the
            // line's address.
            const uint16_t port = server.listenTcp("127.0.0.1", 0);
            line = tolvekio::TcpLineManager().create("tlmx://127.0.0.1:" + std::to_string(port));
        } else {
            line = server.connectInProcess();
        }
        auto tlmx = std::make_shared<tolvekio::StandardTlmx>(std::move(line));
        QSharedPointer<L2blDriver> driver(new StandardL2blDriver(tlmx));
        driver->initialize("bench");
        state.ResumeTiming();

        // Timing covers the task from construction to the end of wait(), plus the destructors that
        // run when the loop body closes, those of the driver and server included.
        Task task(driver, bundle);
        task.setSettingsCopyDirectory(dir.path());
        task.start();
        task.wait();
    }
    // The rate counts image bytes, not the size of the bundle file: 10 iterations of 65536 give
    // 655360.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_UpgradeInProcess(benchmark::State& state) { upgrade(state, false); }
void BM_UpgradeOverTcp(benchmark::State& state) { upgrade(state, true); }

} // namespace

// Wall-clock time is used because this thread's CPU time would leave out what happens while it
// sits in wait().
BENCHMARK(BM_UpgradeInProcess)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpgradeOverTcp)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
int main(int argc, char** argv) {
    // The packet layer traces every frame to standard output; keep the report apart from it.
    const int reportFd = ::dup(STDOUT_FILENO);
    // The duplicate above must be taken first, since dup2 then points standard output at
    // /dev/null.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    setLogToStdout(false);
    std::ofstream report("/dev/fd/" + std::to_string(reportFd));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}

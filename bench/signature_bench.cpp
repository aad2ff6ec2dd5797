// Checking a signed 32 MiB firmware file: the whole file through the hash, the signature and the
// signer's certificate against a trust folder, as a front end does before it opens the file. One run,
// so the file is read as a front end reads it (from the page cache, once).
#include "signing/signaturecheck.h"
#include "tests/common/tempdir.h"
#include "tests/common/testpki.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

namespace {

void checkSigned32MiB(benchmark::State& state) {
    testsupport::TempDir dir("tolvek-bench");
    const QString folder = QString::fromStdString(dir.path);
    QDir(folder).mkpath("trust");
    testsupport::TestPki pki(dir.path);
    const testsupport::TestIdentity ca = pki.make({"Bench CA", -1, 30, true, false, nullptr});
    const testsupport::TestIdentity signer = pki.make({"Bench Release", -1, 30, false, true, &ca});
    testsupport::TestPki::writeCertificate(ca, dir.file("trust/ca.pem"));

    const QString path = folder + "/big.fw";
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < 32; ++i) {
            for (int j = 0; j < block.size(); ++j)
                block[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
            file.write(block);
        }
    }
    testsupport::TestPki::sign(path.toStdString(), signer, (path + ".sig").toStdString());
    const signing::SignaturePolicy policy{folder + "/trust", true, false};
    for (auto _ : state) {
        const signing::SignatureCheck check = signing::checkSignature(path, policy);
        if (!check.isSigned())
            state.SkipWithError(check.refusal.toUtf8().constData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t(32) << 20));
}

} // namespace

BENCHMARK(checkSigned32MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

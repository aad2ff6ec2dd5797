// Checking a signed 32 MiB firmware file: the whole file through the hash, the signature and the
// signer's certificate against a trust folder, as a front end does before it opens the file. One run,
// so the file is read as a front end reads it (from the page cache, once). The certificate is made
// for the run with the openssl command and the file signed by signing/filesigner.h.
#include "signing/filesigner.h"
#include "signing/signaturecheck.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

void checkSigned32MiB(benchmark::State& state) {
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("trust");
    const QString key = dir.filePath("bench.key");
    const QString cert = dir.filePath("trust/bench.pem");
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                   "1", "-keyout", key, "-out", cert, "-subj", "/CN=Bench Release", "-addext",
                   "extendedKeyUsage=codeSigning", "-addext", "keyUsage=critical,digitalSignature"});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        state.SkipWithError("openssl req failed");
        return;
    }
    const QString path = dir.filePath("big.fw");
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
    QString error;
    if (!signing::signFile(path, key, cert, signing::signaturePath(path), &error)) {
        state.SkipWithError(error.toUtf8().constData());
        return;
    }
    const signing::SignaturePolicy policy{dir.filePath("trust"), true, false};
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

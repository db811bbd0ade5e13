// The test media folder that the provider fixture makes with ffmpeg: made by one writer when
// several test programs start their providers at once.
#include "server_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using palomir::test::ProviderProcess;

class TestTestMedia : public QObject {
    Q_OBJECT

private slots:
    void oneWriterWhenStartedTogether();
};

void TestTestMedia::oneWriterWhenStartedTogether() {
    QTemporaryDir dir;
    // In front of the real ffmpeg: notes the file each call makes, then hands the call on.
    QDir(dir.path()).mkdir("bin");
    const QString spy = dir.filePath("bin/ffmpeg");
    const QString log = dir.filePath("made.txt");
    QFile script(spy);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n"
                 "for last; do :; done\n"
                 "echo \"$last\" >> \"$PALOMIR_MADE_LOG\"\n"
                 "exec /usr/bin/ffmpeg \"$@\"\n");
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFile::ExeOwner));
    qputenv("PATH", dir.filePath("bin").toUtf8() + ':' + qgetenv("PATH"));
    qputenv("PALOMIR_MADE_LOG", log.toUtf8());

    const QString media = dir.filePath("media");
    std::atomic<int> running = 0;
    auto start = [&] {
        ProviderProcess provider({}, 0, media);
        if (provider.running() && provider.port() > 0)
            ++running;
    };
    std::thread first(start);
    std::thread second(start);
    first.join();
    second.join();
    QCOMPARE(running.load(), 2);

    QFile made(log);
    QVERIFY(made.open(QIODevice::ReadOnly));
    const QStringList files = QString::fromUtf8(made.readAll()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(files.contains(media + "/clip.mp4"));
    QCOMPARE(QSet<QString>(files.begin(), files.end()).size(), files.size());
}

QTEST_GUILESS_MAIN(TestTestMedia)
#include "tst_test_media.moc"

// Opens a ".vep" for the pipeline tests, in a process of its own (the encryption program's code
// does not link beside the main program's):
//   vepopen video <vep> <key text> <out>   the video before the package block
//   vepopen plain <vep> <key text> <out>   the stream cipher's output deciphered
// Exit 0 on success, 1 when the package block is not whole, 2 on a usage or file error.
#include <cstdio>

#include <QByteArray>
#include <QString>

#include "sorbintestutil.h"
#include "testsupport.h"

int main(int argc, char **argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: vepopen video|plain <vep> <key text> <out>\n");
        return 2;
    }
    const QByteArray what(argv[1]);
    if (what != "video" && what != "plain")
        return 2;
    const QByteArray file = testsupport::readAll(QString::fromLocal8Bit(argv[2]));
    sorbintest::Package package;
    if (!sorbintest::splitPackage(file, package))
    {
        std::fprintf(stderr, "no whole package block in %s (%d bytes)\n", argv[2], file.size());
        return 1;
    }
    if (package.videoLength != uint64_t(package.video.size()))
    {
        std::fprintf(stderr, "the block gives %llu video bytes, the file has %d\n",
                     static_cast<unsigned long long>(package.videoLength), package.video.size());
        return 1;
    }
    const QByteArray out = what == "video" ? package.video : sorbintest::streamDecrypt(package.video, QByteArray(argv[3]));
    return testsupport::writeAll(QString::fromLocal8Bit(argv[4]), out) ? 0 : 2;
}

// The update server's answer, read whole and in pieces whose sizes the input's first two bytes
// choose: the outcome must be the same, updates included.
#include "engine/ServerAnswerReader.h"

#include <QRandomGenerator>

#include <cstdint>
#include <cstdlib>

namespace {

// Updates are kept only for a completed reading; otherwise two outcomes compare by status alone.
struct Outcome
{
    ServerAnswerReader::Status status;
    QList<Update> updates;
};

// Feeds the answer whole when largestPiece is 0, else in pieces of 1 to largestPiece bytes drawn
// from a generator seeded with seed, stopping once the reader leaves NeedMoreData.
Outcome read(const QByteArray &answer, quint32 seed, int largestPiece)
{
    ServerAnswerReader reader;
    QRandomGenerator random(seed);
    for (qsizetype at = 0;
         at < answer.size() && reader.status() == ServerAnswerReader::Status::NeedMoreData;) {
        const qsizetype length =
            largestPiece > 0 ? random.bounded(1, largestPiece + 1) : answer.size();
        reader.addData(answer.mid(at, length));
        // On the last piece at may step past the end; mid clips the length, so no byte is fed
        // twice.
        at += length;
    }
    return {reader.status(), reader.status() == ServerAnswerReader::Status::Complete
                                 ? reader.updates()
                                 : QList<Update>()};
}

bool same(const Update &a, const Update &b)
{
    return a.getProject() == b.getProject() && a.getName() == b.getName() &&
           a.getType() == b.getType() && a.getVersion() == b.getVersion() &&
           a.getDescription() == b.getDescription() && a.getCopyrights() == b.getCopyrights() &&
           a.getAuthor() == b.getAuthor() && a.getWebpage() == b.getWebpage() &&
           a.getEmail() == b.getEmail() && a.getChangelog() == b.getChangelog() &&
           a.getLink() == b.getLink() && a.isCritical() == b.isCritical() &&
           a.getTimestamp() == b.getTimestamp();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first byte seeds the piece sizes and the second bounds them to 1..64; for example 200
    // gives 1 + 200 % 64 = 9.
    const quint32 seed = data[0];
    const int largestPiece = 1 + data[1] % 64;
    const QByteArray answer(reinterpret_cast<const char *>(data + 2),
                            static_cast<qsizetype>(size - 2));

    const Outcome whole = read(answer, seed, 0);
    const Outcome pieces = read(answer, seed, largestPiece);
    // Comparing the sizes first keeps at(i) in range in the loop below.
    if (whole.status != pieces.status || whole.updates.size() != pieces.updates.size())
        std::abort();
    for (qsizetype i = 0; i < whole.updates.size(); ++i) {
        if (!same(whole.updates.at(i), pieces.updates.at(i)))
            std::abort();
    }
    return 0;
}

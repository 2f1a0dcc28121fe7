// SPDX-License-Identifier: Apache-2.0
// The web view's fragmented MP4: the test camera's real H.264, H.265 and AAC
// muxed by CFmp4Muxer, the boxes walked back, and the file read and decoded
// by FFmpeg's libavformat and libavcodec (pictures by their quadrant colours).
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "proto/media/MediaFormat.h"
#include "relay/source/Source.h"
#include "relay/web/Fmp4Muxer.h"

namespace {

using namespace Kavra::Relay;
namespace Media = Kavra::Proto::Media;

// Collects what a real source emits.
class CCollector : public ISourceSink {
public:
    // Keeps the first head and ignores later ones, so one capture holds one head. It takes the
    // lock because the source may call in while the test thread is inside WaitFrames.
    void OnHead(const TMediaPacketPtr& ptHead) override
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (m_vecHead.empty()) {
            m_vecHead = ptHead->vecBytes;
        }
    }
    void OnFrame(const TMediaPacketPtr& ptFrame) override
    {
        // The frame is added under the lock that WaitFrames holds while it checks the count, so a
        // wake-up cannot slip in between that check and the wait.
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_vecFrames.push_back(ptFrame);
        m_cv.notify_all();
    }
    void OnState(bool, const std::string&) override {}
    bool WaitFrames(size_t uCount)
    {
        // The predicate is tested before the first wait and after each wake-up, so frames that
        // came earlier count at once and a spurious wake-up does no harm. After 20 s the result is
        // whether the count was reached.
        std::unique_lock<std::mutex> tLock(m_mtx);
        return m_cv.wait_for(tLock, std::chrono::seconds(20), [&] { return m_vecFrames.size() >= uCount; });
    }
    std::vector<uint8_t> m_vecHead;
    std::vector<TMediaPacketPtr> m_vecFrames;
    std::mutex m_mtx;
    std::condition_variable m_cv;
};

// What a capture leaves once its source and sink are gone. Copying the frame vector copies the
// packet pointers, not the packet bytes.
struct TCapture {
    std::vector<uint8_t> vecHead;
    std::vector<TMediaPacketPtr> vecFrames;
};

// Runs a test source until at least uFrames packets are in, then stops it and copies them out.
// Audio and video packets count together, and more can arrive before Stop, so a capture may be
// longer than asked for.
TCapture CaptureTestCamera(const std::string& strCodec, const std::string& strAudio, uint32_t uWidth,
                           uint32_t uHeight, size_t uFrames)
{
    TSourceConfig tConfig;
    tConfig.strKind = "test";
    tConfig.uWidth = uWidth;
    tConfig.uHeight = uHeight;
    // At 50 frames a second and a group of 10, a key frame is due every 200 ms, so even a short
    // capture holds one along with frames that depend on it.
    tConfig.uFrameRate = 50;
    tConfig.uGop = 10;
    tConfig.strVideoCodec = strCodec;
    tConfig.strAudio = strAudio;
    // Declared before the source, which is given a reference to it: locals are destroyed in
    // reverse order, so the sink outlives the source.
    CCollector tSink;
    std::unique_ptr<ISource> ptrSource = CreateSource(tConfig, tSink);
    std::string strError;
    EXPECT_TRUE(ptrSource && ptrSource->Start(strError)) << strError;
    EXPECT_TRUE(tSink.WaitFrames(uFrames));
    ptrSource->Stop();
    TCapture tCapture;
    // Read without the sink's lock, which relies on the source making no more calls once Stop has
    // returned.
    tCapture.vecHead = tSink.m_vecHead;
    tCapture.vecFrames = tSink.m_vecFrames;
    return tCapture;
}

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The casts come before the
// shifts because a plain byte would be promoted to int, and a top byte of 0x80 or more would run
// into the sign bit. The caller makes sure four bytes are there.
uint32_t Be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Walks boxes in [uFrom, uTo): every size is at least 8 and ends inside the
// parent; container boxes are walked too. Appends "type" or "parent/type".
bool WalkBoxes(const std::vector<uint8_t>& vec, size_t uFrom, size_t uTo, const std::string& strParent,
               std::vector<std::string>* pvecPaths)
{
    // Boxes whose children start right after the 8-byte header. stsd is left out because it has
    // fields of its own before its entries, so its path is recorded but its inside is not walked.
    static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "mvex", "moof", "traf"};
    size_t uAt = uFrom;
    while (uAt < uTo) {
        if (uTo - uAt < 8) {
            return false;
        }
        const uint32_t uSize = Be32(&vec[uAt]);
        // A size under 8 would stall or misalign the walk; this also refuses 0 and 1, which the
        // MP4 format gives special meanings. Comparing with the bytes left, not with uAt + uSize,
        // cannot overflow.
        if (uSize < 8 || uSize > uTo - uAt) {
            return false;
        }
        const std::string strType(reinterpret_cast<const char*>(&vec[uAt + 4]), 4);
        const std::string strPath = strParent.empty() ? strType : strParent + "/" + strType;
        pvecPaths->push_back(strPath);
        // At most one name matches, so a box is walked once. An empty container of 8 bytes gives
        // an empty range, which counts as well formed.
        for (const char* sz : kContainers) {
            if (strType == sz && !WalkBoxes(vec, uAt + 8, uAt + uSize, strPath, pvecPaths)) {
                return false;
            }
        }
        uAt += uSize;
    }
    return true;
}

// The muxer's output joined into one playable file. uFragments also counts the fragment that comes
// along with a new init segment, so it should equal the number of moof boxes in vecFile.
struct TMuxed {
    std::vector<uint8_t> vecFile;  // init + fragments
    size_t uFragments = 0;
    size_t uInits = 0;
    std::string strMime;
};

// Feeds a capture in order through one muxer. A skipped frame adds nothing to the file, and a
// refused one is reported without ending the loop, so later frames are still tried.
TMuxed MuxAll(const TCapture& tCapture)
{
    TMuxed tOut;
    CFmp4Muxer tMuxer;
    std::string strWhy;
    EXPECT_TRUE(tMuxer.SetHead(tCapture.vecHead.data(), tCapture.vecHead.size(), strWhy)) << strWhy;
    std::vector<uint8_t> vecFragment;
    for (const TMediaPacketPtr& ptrFrame : tCapture.vecFrames) {
        const CFmp4Muxer::EResult eResult =
            tMuxer.Mux(ptrFrame->vecBytes.data(), ptrFrame->vecBytes.size(), &vecFragment, &strWhy);
        EXPECT_NE(eResult, CFmp4Muxer::MUX_REFUSED) << strWhy;
        if (eResult == CFmp4Muxer::MUX_NEW_INIT) {
            EXPECT_EQ(tOut.uInits, 0u) << "one init segment for one head";
            // The init segment goes in ahead of the fragment from the same call, because a reader
            // needs the moov before the first moof.
            tOut.vecFile.insert(tOut.vecFile.end(), tMuxer.InitSegment().begin(), tMuxer.InitSegment().end());
            ++tOut.uInits;
        }
        if (eResult == CFmp4Muxer::MUX_NEW_INIT || eResult == CFmp4Muxer::MUX_FRAGMENT) {
            tOut.vecFile.insert(tOut.vecFile.end(), vecFragment.begin(), vecFragment.end());
            ++tOut.uFragments;
        }
    }
    tOut.strMime = tMuxer.MimeType();
    return tOut;
}

// The defaults matter: a track that is missing, or that has no decoder, leaves its codec at
// AV_CODEC_ID_NONE, which the test compares against.
struct TDecoded {
    int iVideoFrames = 0;
    int iAudioFrames = 0;
    int iWidth = 0, iHeight = 0;
    AVCodecID eVideo = AV_CODEC_ID_NONE, eAudio = AV_CODEC_ID_NONE;
    uint8_t abyY[4] = {}, abyU[4] = {}, abyV[4] = {};  // the last picture's quadrant centres
};

// Reads the file with libavformat and decodes every packet.
TDecoded Decode(const std::vector<uint8_t>& vecFile)
{
    TDecoded tOut;
    // A writable array and not a pointer to a literal, because mkstemp writes the chosen name over
    // the X characters.
    char szPath[] = "/tmp/kavra-webmux-XXXXXX";
    const int iFd = mkstemp(szPath);
    EXPECT_GE(iFd, 0);
    EXPECT_EQ(write(iFd, vecFile.data(), vecFile.size()), static_cast<ssize_t>(vecFile.size()));
    close(iFd);
    AVFormatContext* ptFormat = nullptr;
    EXPECT_EQ(avformat_open_input(&ptFormat, szPath, nullptr, nullptr), 0);
    // Without a format context there is nothing to decode, so the temporary file is removed here
    // and the empty result fails the caller's own checks.
    if (ptFormat == nullptr) {
        unlink(szPath);
        return tOut;
    }
    // Probing may read packets ahead, but libavformat keeps them and hands them out again through
    // av_read_frame, so the frame counts do not suffer.
    EXPECT_GE(avformat_find_stream_info(ptFormat, nullptr), 0);
    // Indexed by stream number; a null entry means no such stream or no decoder. The read and
    // flush loops both test for null.
    AVCodecContext* aptCtx[8] = {};
    for (unsigned i = 0; i < ptFormat->nb_streams && i < 8; ++i) {
        const AVCodecParameters* ptPar = ptFormat->streams[i]->codecpar;
        const AVCodec* ptCodec = avcodec_find_decoder(ptPar->codec_id);
        if (ptCodec == nullptr) {
            continue;
        }
        if (ptPar->codec_type == AVMEDIA_TYPE_VIDEO) {
            tOut.eVideo = ptPar->codec_id;
        } else if (ptPar->codec_type == AVMEDIA_TYPE_AUDIO) {
            tOut.eAudio = ptPar->codec_id;
        }
        aptCtx[i] = avcodec_alloc_context3(ptCodec);
        // Carries the codec set-up from the file's header (parameter sets, AAC configuration) into
        // the decoder, so it has to come before avcodec_open2.
        avcodec_parameters_to_context(aptCtx[i], ptPar);
        EXPECT_EQ(avcodec_open2(aptCtx[i], ptCodec, nullptr), 0);
    }
    AVPacket* ptPacket = av_packet_alloc();
    AVFrame* ptFrame = av_frame_alloc();
    // Takes every picture or audio frame the decoder has ready, as one packet may yield none, one
    // or several. Both "needs more input" and "end of stream" are non-zero and end the loop.
    auto fnDrain = [&](unsigned uStream) {
        while (avcodec_receive_frame(aptCtx[uStream], ptFrame) == 0) {
            if (aptCtx[uStream]->codec_type == AVMEDIA_TYPE_VIDEO) {
                ++tOut.iVideoFrames;
                tOut.iWidth = ptFrame->width;
                tOut.iHeight = ptFrame->height;
                // With aiY, the quadrant centres in the order top left, top right, bottom left,
                // bottom right. For 320x240 they are (80,60), (240,60), (80,180) and (240,180),
                // far from the edges where coding blurs the colours.
                const int aiX[4] = {ptFrame->width / 4, 3 * ptFrame->width / 4, ptFrame->width / 4,
                                    3 * ptFrame->width / 4};
                const int aiY[4] = {ptFrame->height / 4, ptFrame->height / 4, 3 * ptFrame->height / 4,
                                    3 * ptFrame->height / 4};
                for (int q = 0; q < 4; ++q) {
                    // Rows are linesize bytes apart, which can be more than the width because of
                    // padding.
                    tOut.abyY[q] = ptFrame->data[0][aiY[q] * ptFrame->linesize[0] + aiX[q]];
                    // Chroma planes have half the width and height in 4:2:0, so the luma point
                    // (240,60) is read at (120,30).
                    tOut.abyU[q] = ptFrame->data[1][aiY[q] / 2 * ptFrame->linesize[1] + aiX[q] / 2];
                    tOut.abyV[q] = ptFrame->data[2][aiY[q] / 2 * ptFrame->linesize[2] + aiX[q] / 2];
                }
            } else {
                ++tOut.iAudioFrames;
            }
            av_frame_unref(ptFrame);
        }
    };
    while (av_read_frame(ptFormat, ptPacket) >= 0) {
        const unsigned uStream = static_cast<unsigned>(ptPacket->stream_index);
        if (uStream < 8 && aptCtx[uStream] != nullptr) {
            // Draining after every packet keeps the decoder's output empty, so it has no cause to
            // turn the next packet away.
            EXPECT_EQ(avcodec_send_packet(aptCtx[uStream], ptPacket), 0);
            fnDrain(uStream);
        }
        av_packet_unref(ptPacket);
    }
    for (unsigned i = 0; i < 8; ++i) {
        if (aptCtx[i] != nullptr) {
            // A null packet starts the flush: frames the decoder still holds back come out now.
            // Without it the video count could fall short of the frames muxed.
            avcodec_send_packet(aptCtx[i], nullptr);
            fnDrain(i);
            avcodec_free_context(&aptCtx[i]);
        }
    }
    av_frame_free(&ptFrame);
    av_packet_free(&ptPacket);
    avformat_close_input(&ptFormat);
    unlink(szPath);
    return tOut;
}

// The test camera's quadrants: red, green, blue, yellow (BT.601 limited).
void ExpectQuadrants(const TDecoded& t)
{
    // red: V high, U low-ish; green: U and V low; blue: U high; yellow: Y high, U low.
    EXPECT_GT(t.abyV[0], 200) << "top left red";
    // Saturated green is about U 54 and V 34 in this range, so a bound of 80 leaves room for
    // coding loss and still tells it from the other three colours.
    EXPECT_LT(t.abyU[1], 80) << "top right green";
    EXPECT_LT(t.abyV[1], 80) << "top right green";
    EXPECT_GT(t.abyU[2], 200) << "bottom left blue";
    // Saturated yellow is about Y 210 and U 16, while red, green and blue all stay below Y 150.
    EXPECT_GT(t.abyY[3], 180) << "bottom right yellow";
    EXPECT_LT(t.abyU[3], 40) << "bottom right yellow";
}

struct TCase {
    const char* szCodec;
    const char* szAudio;
    AVCodecID eVideo;
    const char* szMimePrefix;
};

class WebMux : public ::testing::TestWithParam<TCase> {};

// Checks one capture in three ways: the box structure, the codec string, and what FFmpeg decodes
// from the joined file. The counts must agree across all three.
TEST_P(WebMux, FFmpegReadsAndDecodesEveryFragment)
{
    const TCase& c = GetParam();
    const TCapture tCapture = CaptureTestCamera(c.szCodec, c.szAudio, 320, 240, 45);
    ASSERT_FALSE(tCapture.vecHead.empty());
    const TMuxed tMuxed = MuxAll(tCapture);
    ASSERT_EQ(tMuxed.uInits, 1u);
    // Searching backwards from position 0 can match at the start alone, so this is a "starts with"
    // test.
    EXPECT_EQ(tMuxed.strMime.rfind(c.szMimePrefix, 0), 0u) << tMuxed.strMime;

    std::vector<std::string> vecPaths;
    ASSERT_TRUE(WalkBoxes(tMuxed.vecFile, 0, tMuxed.vecFile.size(), "", &vecPaths));
    ASSERT_GE(vecPaths.size(), 3u);
    EXPECT_EQ(vecPaths[0], "ftyp");
    EXPECT_EQ(vecPaths[1], "moov");
    size_t uMoof = 0, uMdat = 0, uTrun = 0, uTfdt = 0;
    for (const std::string& str : vecPaths) {
        // Each comparison adds 0 or 1. Matching whole paths also shows that trun and tfdt sit
        // inside a traf, one of each per fragment on average.
        uMoof += str == "moof";
        uMdat += str == "mdat";
        uTrun += str == "moof/traf/trun";
        uTfdt += str == "moof/traf/tfdt";
    }
    EXPECT_EQ(uMoof, tMuxed.uFragments);
    EXPECT_EQ(uMdat, tMuxed.uFragments);
    EXPECT_EQ(uTrun, tMuxed.uFragments);
    EXPECT_EQ(uTfdt, tMuxed.uFragments);
    EXPECT_NE(std::find(vecPaths.begin(), vecPaths.end(), "moov/trak/mdia/minf/stbl/stsd"), vecPaths.end());
    // The trex box gives the defaults for fragments; a movie without mvex is not declared as
    // fragmented.
    EXPECT_NE(std::find(vecPaths.begin(), vecPaths.end(), "moov/mvex/trex"), vecPaths.end());

    size_t uVideoFrames = 0, uAudioFrames = 0;  // from the first key frame on
    bool bKeySeen = false;
    for (const TMediaPacketPtr& ptr : tCapture.vecFrames) {
        // The muxer skips what comes before the first key frame, audio included, so the expected
        // counts start there as well. The order P, audio, key, P, audio gives two video frames and
        // one audio frame.
        bKeySeen = bKeySeen || ptr->bKeyFrame;
        uVideoFrames += bKeySeen && ptr->uTag != Media::kTagAFrame;
        uAudioFrames += bKeySeen && ptr->uTag == Media::kTagAFrame;
    }
    const TDecoded tDecoded = Decode(tMuxed.vecFile);
    EXPECT_EQ(tDecoded.eVideo, c.eVideo);
    EXPECT_EQ(tDecoded.iVideoFrames, static_cast<int>(uVideoFrames)) << "every video fragment decodes";
    EXPECT_EQ(tDecoded.iWidth, 320);
    EXPECT_EQ(tDecoded.iHeight, 240);
    ExpectQuadrants(tDecoded);
    // Made a std::string first, because comparing two char pointers would compare addresses.
    if (std::string(c.szAudio) == "aac") {
        EXPECT_EQ(tDecoded.eAudio, AV_CODEC_ID_AAC);
        // Keeps the tolerance of one frame below from hiding a track with hardly any audio.
        ASSERT_GT(uAudioFrames, 5u);
        // The decoder holds back its first frame (priming).
        EXPECT_GE(tDecoded.iAudioFrames + 1, static_cast<int>(uAudioFrames));
        EXPECT_NE(tMuxed.strMime.find("mp4a.40.2"), std::string::npos) << tMuxed.strMime;
    } else {
        EXPECT_EQ(tDecoded.eAudio, AV_CODEC_ID_NONE) << "G.711 and no audio: a video track alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, WebMux,
                         ::testing::Values(TCase{"h264", "", AV_CODEC_ID_H264, "video/mp4; codecs=\"avc1."},
                                           TCase{"h265", "", AV_CODEC_ID_HEVC, "video/mp4; codecs=\"hvc1."},
                                           TCase{"h264", "aac", AV_CODEC_ID_H264, "video/mp4; codecs=\"avc1."},
                                           TCase{"h264", "g711a", AV_CODEC_ID_H264, "video/mp4; codecs=\"avc1."}),
                         [](const ::testing::TestParamInfo<TCase>& tInfo) {
                             // gtest wants unique names of letters, digits and underscores, so an
                             // empty audio name becomes "video", as in h264_video.
                             return std::string(tInfo.param.szCodec) + "_" +
                                    (tInfo.param.szAudio[0] ? tInfo.param.szAudio : "video");
                         });

// A head without parameter sets: the first key frame's make the init; a key
// frame of another picture size (no new head) makes a new one. Frames before
// the first key frame are skipped; malformed input is refused.
TEST(WebMuxEdges, InBandParameterSetsSizeChangeAndBadInput)
{
    const TCapture tSmall = CaptureTestCamera("h264", "", 320, 240, 12);
    const TCapture tLarge = CaptureTestCamera("h264", "", 640, 480, 12);
    CFmp4Muxer tMuxer;
    std::string strWhy;
    // The head's four-letter tag with nothing after it: accepted, but it carries no parameter
    // sets.
    const uint8_t abyEmpty[4] = {'H', 'E', 'A', 'D'};
    ASSERT_TRUE(tMuxer.SetHead(abyEmpty, sizeof(abyEmpty), strWhy)) << strWhy;
    std::vector<uint8_t> vecOut;
    std::vector<CFmp4Muxer::EResult> vecResults;
    // A non-key frame first: skipped.
    size_t uFirstP = 0;
    // Twelve frames with a group of 10 hold both key and other frames, so this search and the one
    // for a key frame both end inside the vector.
    while (tSmall.vecFrames[uFirstP]->bKeyFrame) {
        ++uFirstP;
    }
    EXPECT_EQ(tMuxer.Mux(tSmall.vecFrames[uFirstP]->vecBytes.data(), tSmall.vecFrames[uFirstP]->vecBytes.size(),
                         &vecOut, &strWhy),
              CFmp4Muxer::MUX_SKIPPED);
    EXPECT_FALSE(tMuxer.HasInit());
    size_t uKey = 0;
    while (!tSmall.vecFrames[uKey]->bKeyFrame) {
        ++uKey;
    }
    EXPECT_EQ(tMuxer.Mux(tSmall.vecFrames[uKey]->vecBytes.data(), tSmall.vecFrames[uKey]->vecBytes.size(), &vecOut,
                         &strWhy),
              CFmp4Muxer::MUX_NEW_INIT)
        << strWhy;
    EXPECT_EQ(tMuxer.Width(), 320);
    // A copy, since the muxer's own segment is replaced further down and the two are compared.
    const std::vector<uint8_t> vecFirstInit = tMuxer.InitSegment();
    // The same key frame again: the same parameter sets, no new init.
    EXPECT_EQ(tMuxer.Mux(tSmall.vecFrames[uKey]->vecBytes.data(), tSmall.vecFrames[uKey]->vecBytes.size(), &vecOut,
                         &strWhy),
              CFmp4Muxer::MUX_FRAGMENT);
    size_t uLargeKey = 0;
    while (!tLarge.vecFrames[uLargeKey]->bKeyFrame) {
        ++uLargeKey;
    }
    // No SetHead call comes between, so the new picture size can be learned from the key frame
    // alone.
    EXPECT_EQ(tMuxer.Mux(tLarge.vecFrames[uLargeKey]->vecBytes.data(), tLarge.vecFrames[uLargeKey]->vecBytes.size(),
                         &vecOut, &strWhy),
              CFmp4Muxer::MUX_NEW_INIT);
    EXPECT_EQ(tMuxer.Width(), 640);
    EXPECT_EQ(tMuxer.Height(), 480);
    EXPECT_NE(tMuxer.InitSegment(), vecFirstInit);

    // Malformed frames: refused, the muxer goes on.
    std::vector<uint8_t> vecBad = tSmall.vecFrames[uKey]->vecBytes;
    vecBad[33] ^= 0xFF;  // the header's CRC
    EXPECT_EQ(tMuxer.Mux(vecBad.data(), vecBad.size(), &vecOut, &strWhy), CFmp4Muxer::MUX_REFUSED);
    // Ten bytes end before the header's CRC at byte 33, so the length alone rules this frame out.
    EXPECT_EQ(tMuxer.Mux(vecBad.data(), 10, &vecOut, &strWhy), CFmp4Muxer::MUX_REFUSED);
    // The refused frames left the 640x480 state in force, so the small key frame is a change of
    // size once more.
    EXPECT_EQ(tMuxer.Mux(tSmall.vecFrames[uKey]->vecBytes.data(), tSmall.vecFrames[uKey]->vecBytes.size(), &vecOut,
                         &strWhy),
              CFmp4Muxer::MUX_NEW_INIT)
        << "back to 320x240";

    // Heads it cannot mux: malformed, and MJPEG.
    std::vector<uint8_t> vecHead = tSmall.vecHead;
    vecHead[38] ^= 0xFF;
    EXPECT_FALSE(tMuxer.SetHead(vecHead.data(), vecHead.size(), strWhy));
    // After a refused head the muxer does not fall back on the earlier one: a key frame that was
    // muxed a moment ago is now skipped.
    EXPECT_EQ(tMuxer.Mux(tSmall.vecFrames[uKey]->vecBytes.data(), tSmall.vecFrames[uKey]->vecBytes.size(), &vecOut,
                         &strWhy),
              CFmp4Muxer::MUX_SKIPPED);
    Media::TStreamHead tMjpeg;
    Media::ClearStreamHead(&tMjpeg);
    tMjpeg.byVideoCodec = Media::CODEC_MJPEG;
    std::vector<uint8_t> vecMjpeg;
    ASSERT_TRUE(Media::BuildStreamHead(tMjpeg, &vecMjpeg));
    EXPECT_FALSE(tMuxer.SetHead(vecMjpeg.data(), vecMjpeg.size(), strWhy));
    EXPECT_NE(strWhy.find("mjpeg"), std::string::npos) << strWhy;
}

TEST(WebMuxEdges, SplitAnnexB)
{
    // The two 9s come before any start code and belong to no unit. Two start codes in a row
    // enclose an empty unit, which is dropped. That leaves 67 1 2, then 68 3, then 65 4.
    const uint8_t aby[] = {9, 9, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0, 0, 1, 0x65, 4, 0, 0};
    const std::vector<TNalUnit> vec = SplitAnnexB(aby, sizeof(aby));
    ASSERT_EQ(vec.size(), 3u);
    // The zero after 67 1 2 is part of the four-byte start code that follows, not of this unit.
    EXPECT_EQ(vec[0].uLen, 3u);
    EXPECT_EQ(vec[0].pbyData[0], 0x67);
    EXPECT_EQ(vec[1].uLen, 2u);
    EXPECT_EQ(vec[1].pbyData[0], 0x68);
    EXPECT_EQ(vec[2].uLen, 2u) << "trailing zeros are not the unit's";
    EXPECT_TRUE(SplitAnnexB(aby, 2).empty());
}

}  // namespace

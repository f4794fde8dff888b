/*
 * Encodes 16-bit samples to an Ogg Vorbis stream in memory and decodes such a stream back.
 * Encoding passes blocks of samples through Vorbis analysis to packets, which libogg gathers into
 * pages that are appended to the output. Decoding lets libvorbisfile pull bytes from the vector
 * through a read callback that tracks its position.
 */
#if KIV_TEST_VORBIS

#include "support/vorbis_codec.h"

#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <cstring>

namespace kivtest {

namespace {

// The page points into buffers owned by libogg, so its bytes are copied before the next call on
// the stream.
void appendPage(std::vector<uint8_t> &out, const ogg_page &page) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
}

struct MemoryStream {
    const std::vector<uint8_t> *bytes;
    size_t pos;
};

// Works like fread: the request is cut to the bytes left, so pos never passes the end, and a
// return of 0 tells libvorbisfile that the stream is over.
size_t readMemory(void *ptr, size_t size, size_t nmemb, void *source) {
    MemoryStream *m = static_cast<MemoryStream *>(source);
    size_t n = size * nmemb;
    if (n > m->bytes->size() - m->pos) n = m->bytes->size() - m->pos;
    if (n) std::memcpy(ptr, m->bytes->data() + m->pos, n);
    m->pos += n;
    return size ? n / size : 0;
}

} // namespace

std::vector<uint8_t> encodeVorbis(const std::vector<int16_t> &samples, uint32_t sampleRate, float quality,
                                  int channels) {
    vorbis_info vi;
    vorbis_info_init(&vi);
    vorbis_encode_init_vbr(&vi, channels, static_cast<long>(sampleRate), quality);
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block vb;
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    // The serial number is stored in the page headers; a fixed one keeps the output repeatable.
    ogg_stream_init(&os, 1234);

    std::vector<uint8_t> out;
    ogg_packet header, comments, code;
    vorbis_analysis_headerout(&vd, &vc, &header, &comments, &code);
    ogg_stream_packetin(&os, &header);
    ogg_stream_packetin(&os, &comments);
    ogg_stream_packetin(&os, &code);
    // Flushing ends the header pages here, since Vorbis in Ogg requires audio to begin on a fresh
    // page.
    ogg_page page;
    while (ogg_stream_flush(&os, &page)) appendPage(out, page);

    const size_t frames = samples.size() / static_cast<size_t>(channels);
    size_t done = 0;
    bool eos = false;
    while (!eos) {
        // 1500 frames go in as 1024, then 476, then 0; the empty round marks the end of input,
        // which lets the encoder release its last blocks.
        const size_t n = frames - done < 1024 ? frames - done : 1024;
        if (n == 0) {
            vorbis_analysis_wrote(&vd, 0);
        } else {
            float **buffer = vorbis_analysis_buffer(&vd, static_cast<int>(n));
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < channels; ++c)
                    buffer[c][i] = samples[(done + i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] /
                                   32768.0f;
            vorbis_analysis_wrote(&vd, static_cast<int>(n));
            done += n;
        }
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&vd, &packet)) {
                ogg_stream_packetin(&os, &packet);
                while (ogg_stream_pageout(&os, &page)) {
                    appendPage(out, page);
                    if (ogg_page_eos(&page)) eos = true;
                }
            }
        }
        // Pages too small for pageout are flushed, and eos is set here because the last page may
        // leave through this flush.
        if (n == 0) {
            while (ogg_stream_flush(&os, &page)) appendPage(out, page);
            eos = true;
        }
    }
    // The info goes last because the encoder state refers to it.
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return out;
}

std::vector<int16_t> decodeVorbis(const std::vector<uint8_t> &stream) {
    MemoryStream source = {&stream, 0};
    // Without seek and tell callbacks the stream is read strictly forward, and without a close
    // callback the vector stays the caller's.
    ov_callbacks callbacks = {readMemory, nullptr, nullptr, nullptr};
    OggVorbis_File vf;
    std::vector<int16_t> out;
    if (ov_open_callbacks(&source, &vf, nullptr, 0, callbacks) != 0) return out;
    if (ov_info(&vf, -1)->channels == 1) {
        int16_t block[4096];
        int link = 0;
        long got;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        const int bigEndian = 1;
#else
        const int bigEndian = 0;
#endif
        // Here got counts bytes, two per sample, so 8192 bytes add 4096 samples. A hole is a gap
        // that decoding can pass; other errors stop it and keep the samples so far.
        while ((got = ov_read(&vf, reinterpret_cast<char *>(block), sizeof block, bigEndian, 2, 1, &link)) != 0) {
            if (got == OV_HOLE) continue;
            if (got < 0) break;
            out.insert(out.end(), block, block + got / 2);
        }
    }
    ov_clear(&vf);
    return out;
}

} // namespace kivtest

#endif

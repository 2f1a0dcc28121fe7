// SPDX-License-Identifier: Apache-2.0
// Speed of the XML document against pugixml, tinyxml2 and libxml2 on generated
// device lists of about 1 KB, 1 MB and 50 MB, with a memchr scan of the same
// buffer as the limit.
//
//   parse: parse the text only
//   walk:  parse, then read the list as the device-list reader does: every
//          "Dvr" with "Mobile" (its "EncoderID", "DeviceID", "StreamAddr",
//          "StreamPort"), and every "Item" of its "Channel" ("Value", "SM",
//          "Caption" copied into a 64-byte field)
//   fresh: a new document object for every parse
//   reused: one document object for all parses (libxml2: one parser context;
//          its documents cannot be reused)
//   deep:  deep and unbalanced texts of 32,000 and 256,000 levels
//
// "xml_bench --count ..." runs one body N times without the benchmark
// library, for instruction counts under callgrind (see CountRuns).

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <tinyxml2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "xml/XmlParseSTL.h"

namespace {

// What a walk read, to keep the work from being optimised away and to check
// that every parser read the same.
struct TTally {
    // Summed over the tally's whole life: a benchmark that parses in a loop keeps adding to the
    // same object, so the totals grow with the number of runs.
    long long llItems = 0;
    long long llSum = 0;
    char szCaption[64] = {};
    // These two strings are filled by the walkers before they call Dvr(). They live here rather
    // than in the loop so that their buffers can be used again for the next device.
    std::string strDevID;
    std::string strAddr;

    // Takes a length instead of relying on a terminator. For value 3, SM 1 and caption "Camera 3 &
    // gate 12" (18 bytes) it adds 3 * 3 + 1 = 10 and then byte 9, '&' = 38, so 48 in all. A parser
    // that left "&amp;" undecoded would have 22 bytes and add 'm' = 109 instead, which
    // CheckAgreement would notice.
    void Item(int iValue, int iSm, const char* pCaption, size_t uLen)
    {
        ++llItems;
        llSum += iValue * 3 + iSm;
        // At most 63 bytes are copied, which leaves the last of the 64 for the terminator. The cut
        // counts bytes, not characters.
        const size_t n = uLen < 63 ? uLen : 63;
        memcpy(szCaption, pCaption, n);
        szCaption[n] = '\0';
        // Reading a byte back makes the copy count as used. n / 2 is at most 31; for an empty
        // caption it is 0 and reads the terminator, adding nothing. The cast keeps bytes above 127
        // positive whether or not char is signed.
        llSum += static_cast<unsigned char>(szCaption[n / 2]);
    }
    void Dvr(int iDevice, int iPort)
    {
        llSum += iDevice + iPort + static_cast<long long>(strDevID.size() + strAddr.size());
    }
};

std::string MakeDeviceList(size_t uTarget)
{
    std::string str = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<DvrList>\r\n";
    char szLine[256];
    // The size is tested only between whole "Dvr" blocks, so the text runs past the target by up
    // to one block and the closing tag. One block with its 16 items is already over 1000 bytes, so
    // the smallest document holds exactly one device.
    for (int d = 0; str.size() < uTarget; ++d) {
        snprintf(szLine, sizeof(szLine),
                 "  <Dvr Mobile=\"1\" EncoderID=\"%d\" DeviceID=\"DVR%06d\" StreamAddr=\"10.%d.%d.%d\" "
                 "StreamPort=\"%d\">\r\n    <Channel>\r\n",
                 d, d, (d >> 16) & 255, (d >> 8) & 255, d & 255, 7000 + d % 1000);
        str += szLine;
        for (int i = 0; i < 16; ++i) {
            // Items 7 and 15 get SM 0, the other 14 get 1. The "&amp;" in each caption gives the
            // parsers an entity to decode, not just plain text to copy.
            snprintf(szLine, sizeof(szLine),
                     "      <Item Value=\"%d\" SM=\"%d\" Caption=\"Camera %d &amp; gate %d\"/>\r\n", i,
                     i % 8 != 7 ? 1 : 0, i, d);
            str += szLine;
        }
        str += "    </Channel>\r\n  </Dvr>\r\n";
    }
    str += "</DvrList>\r\n";
    return str;
}

const std::string& Document(int iSize)
{
    // Each made on first use, so that a count run (below) makes only its own.
    static const size_t s_auTarget[3] = {1000, 1000000, 50000000};
    // An empty string means "not made yet"; a finished text has at least its XML header. The
    // strings live until the program ends, so callers may keep the returned reference. iSize must
    // be 0, 1 or 2, as it indexes both arrays unchecked.
    static std::string s_astr[3];
    if (s_astr[iSize].empty()) {
        s_astr[iSize] = MakeDeviceList(s_auTarget[iSize]);
    }
    return s_astr[iSize];
}

// --- this library -----------------------------------------------------------

void WalkOurs(CXmlParseSTL& tDoc, TTally& t)
{
    // A walk that found no list would do almost no work and look very fast, so it ends the program
    // instead.
    if (!tDoc.FindNextElement("DvrList") || !tDoc.EnterElement()) {
        abort();
    }
    std::string strCaption;  // one string for every "Caption": no allocation per item
    // The document object itself holds the reading position, so the order of calls matters: find
    // an element, read its attributes, enter it, and leave it before looking for its next sibling.
    while (tDoc.FindNextElement("Dvr")) {
        // Skipping here is balanced, because this "Dvr" has not been entered yet and no
        // LeaveElement is due.
        if (!tDoc.HasAttribute("Mobile")) {
            continue;
        }
        int iDevice = 0;
        int iPort = 0;
        // The attributes are read while the position is still on the "Dvr", before EnterElement
        // moves on to its children.
        if (tDoc.HasAttribute("EncoderID")) {
            tDoc.ReadAttribute("DeviceID", t.strDevID);
            iDevice = tDoc.ReadAttributeInt("EncoderID", 0);
            tDoc.ReadAttribute("StreamAddr", t.strAddr);
            iPort = tDoc.ReadAttributeInt("StreamPort", 0);
        }
        t.Dvr(iDevice, iPort);
        tDoc.EnterElement();
        if (tDoc.FindNextElement("Channel")) {
            tDoc.EnterElement();
            while (tDoc.FindNextElement("Item")) {
                // The default of 0 for a missing number matches what the other three walkers get,
                // so the sums stay comparable.
                const int iValue = tDoc.ReadAttributeInt("Value", 0);
                const int iSm = tDoc.ReadAttributeInt("SM", 0);
                tDoc.ReadAttribute("Caption", strCaption);
                t.Item(iValue, iSm, strCaption.data(), strCaption.size());
            }
            // Returns from the items to the level of "Channel"; the LeaveElement after it returns
            // to the level of the "Dvr" elements, where the outer search goes on.
            tDoc.LeaveElement();
        }
        tDoc.LeaveElement();
    }
    tDoc.LeaveElement();
}

// The text is handed over without a length, so its end is the terminator that c_str() guarantees;
// the other parsers are given the size.
void ParseOurs(CXmlParseSTL& tDoc, const std::string& strText, bool bWalk, TTally& t)
{
    if (!tDoc.ParseText(strText.c_str())) {
        abort();
    }
    if (bWalk) {
        WalkOurs(tDoc, t);
    }
}

// --- pugixml ----------------------------------------------------------------

void WalkPugi(const pugi::xml_document& tDoc, TTally& t)
{
    // In pugixml a missing child is a null node whose own children form an empty range. That is
    // why neither a missing "DvrList" nor a missing "Channel" needs a test here.
    for (pugi::xml_node tDvr : tDoc.child("DvrList").children("Dvr")) {
        if (!tDvr.attribute("Mobile")) {
            continue;
        }
        int iDevice = 0;
        int iPort = 0;
        if (const pugi::xml_attribute tEnc = tDvr.attribute("EncoderID")) {
            // value() yields an empty string for a missing attribute, never null, so the
            // assignment needs no check, unlike in the two walkers below.
            t.strDevID = tDvr.attribute("DeviceID").value();
            iDevice = tEnc.as_int();
            t.strAddr = tDvr.attribute("StreamAddr").value();
            iPort = tDvr.attribute("StreamPort").as_int();
        }
        t.Dvr(iDevice, iPort);
        for (pugi::xml_node tItem : tDvr.child("Channel").children("Item")) {
            const int iValue = tItem.attribute("Value").as_int();
            const int iSm = tItem.attribute("SM").as_int();
            // Points into the document's own storage, so it holds only while tDoc is neither
            // reloaded nor destroyed. Item() copies what it needs.
            const char* szCaption = tItem.attribute("Caption").value();
            t.Item(iValue, iSm, szCaption, strlen(szCaption));
        }
    }
}

void ParsePugi(pugi::xml_document& tDoc, const std::string& strText, bool bWalk, TTally& t)
{
    // load_buffer works on its own copy and leaves strText unchanged, which the repeated runs
    // depend on. Naming the encoding spares the detection step.
    if (!tDoc.load_buffer(strText.data(), strText.size(), pugi::parse_default, pugi::encoding_utf8)) {
        abort();
    }
    if (bWalk) {
        WalkPugi(tDoc, t);
    }
}

// --- tinyxml2 ---------------------------------------------------------------

void WalkTiny(const tinyxml2::XMLDocument& tDoc, TTally& t)
{
    const tinyxml2::XMLElement* pList = tDoc.FirstChildElement("DvrList");
    for (const tinyxml2::XMLElement* pDvr = pList->FirstChildElement("Dvr"); pDvr != nullptr;
         pDvr = pDvr->NextSiblingElement("Dvr")) {
        if (pDvr->Attribute("Mobile") == nullptr) {
            continue;
        }
        int iDevice = 0;
        int iPort = 0;
        if (pDvr->Attribute("EncoderID") != nullptr) {
            // Attribute() returns null when the name is absent, and a std::string must not be
            // assigned a null pointer, so absence becomes an empty string as with pugixml.
            const char* sz = pDvr->Attribute("DeviceID");
            t.strDevID = sz != nullptr ? sz : "";
            iDevice = pDvr->IntAttribute("EncoderID");
            sz = pDvr->Attribute("StreamAddr");
            t.strAddr = sz != nullptr ? sz : "";
            iPort = pDvr->IntAttribute("StreamPort");
        }
        t.Dvr(iDevice, iPort);
        const tinyxml2::XMLElement* pChannel = pDvr->FirstChildElement("Channel");
        if (pChannel == nullptr) {
            // The device was already added by Dvr() above, so one without a "Channel" still counts
            // in the sum, as in the other walkers.
            continue;
        }
        for (const tinyxml2::XMLElement* pItem = pChannel->FirstChildElement("Item"); pItem != nullptr;
             pItem = pItem->NextSiblingElement("Item")) {
            const int iValue = pItem->IntAttribute("Value");
            const int iSm = pItem->IntAttribute("SM");
            const char* szCaption = pItem->Attribute("Caption");
            if (szCaption == nullptr) {
                szCaption = "";
            }
            t.Item(iValue, iSm, szCaption, strlen(szCaption));
        }
    }
}

void ParseTiny(tinyxml2::XMLDocument& tDoc, const std::string& strText, bool bWalk, TTally& t)
{
    // Parse() drops the content of an earlier parse first, which is what lets one document object
    // serve many runs.
    if (tDoc.Parse(strText.data(), strText.size()) != tinyxml2::XML_SUCCESS) {
        abort();
    }
    if (bWalk) {
        WalkTiny(tDoc, t);
    }
}

// --- libxml2 ----------------------------------------------------------------

const xmlNode* NextElement(const xmlNode* p, const char* szName)
{
    // The search starts with p itself. To go on after a match, callers must pass its next pointer,
    // or they would get the same element again. A null p simply gives null, so an element without
    // children needs no test.
    for (; p != nullptr; p = p->next) {
        // Line breaks and indentation between the tags are text nodes in this tree, so the type is
        // tested before the name.
        if (p->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char*>(p->name), szName) == 0) {
            return p;
        }
    }
    return nullptr;
}

// An attribute's text without a copy (nullptr when absent).
const char* AttrText(const xmlNode* p, const char* szName)
{
    const xmlAttr* pAttr = xmlHasProp(p, reinterpret_cast<const xmlChar*>(szName));
    if (pAttr == nullptr) {
        return nullptr;
    }
    // An attribute written as "" can have no child node. It must give an empty string and not
    // null, since callers take null to mean that the attribute is absent.
    if (pAttr->children == nullptr || pAttr->children->content == nullptr) {
        return "";
    }
    // The text belongs to the tree and is gone after xmlFreeDoc, so callers copy it or use it up
    // before that.
    return reinterpret_cast<const char*>(pAttr->children->content);
}

// Absent, empty and non-numeric values all come out as 0.
int AttrInt(const xmlNode* p, const char* szName)
{
    const char* sz = AttrText(p, szName);
    return sz != nullptr ? atoi(sz) : 0;
}

void WalkLibxml(xmlDoc* pDoc, TTally& t)
{
    const xmlNode* pList = NextElement(xmlDocGetRootElement(pDoc), "DvrList");
    for (const xmlNode* pDvr = NextElement(pList->children, "Dvr"); pDvr != nullptr;
         pDvr = NextElement(pDvr->next, "Dvr")) {
        if (AttrText(pDvr, "Mobile") == nullptr) {
            continue;
        }
        int iDevice = 0;
        int iPort = 0;
        if (AttrText(pDvr, "EncoderID") != nullptr) {
            const char* sz = AttrText(pDvr, "DeviceID");
            t.strDevID = sz != nullptr ? sz : "";
            iDevice = AttrInt(pDvr, "EncoderID");
            sz = AttrText(pDvr, "StreamAddr");
            t.strAddr = sz != nullptr ? sz : "";
            iPort = AttrInt(pDvr, "StreamPort");
        }
        t.Dvr(iDevice, iPort);
        const xmlNode* pChannel = NextElement(pDvr->children, "Channel");
        if (pChannel == nullptr) {
            continue;
        }
        // The loop moves on with pItem->next, because NextElement would otherwise return the
        // current item for ever.
        for (const xmlNode* pItem = NextElement(pChannel->children, "Item"); pItem != nullptr;
             pItem = NextElement(pItem->next, "Item")) {
            const int iValue = AttrInt(pItem, "Value");
            const int iSm = AttrInt(pItem, "SM");
            const char* szCaption = AttrText(pItem, "Caption");
            if (szCaption == nullptr) {
                szCaption = "";
            }
            t.Item(iValue, iSm, szCaption, strlen(szCaption));
        }
    }
}

// NONET forbids network access while parsing; COMPACT lets short texts be stored inside their
// nodes, which saves allocations.
constexpr int LIBXML_OPTIONS = XML_PARSE_NONET | XML_PARSE_COMPACT;

void ParseLibxml(xmlParserCtxt* pCtxt, const std::string& strText, bool bWalk, TTally& t)
{
    // A null context selects the call that sets up and releases a parser context of its own each
    // time, which is the "fresh" case. The API takes the size as an int; the largest document,
    // about 50 million bytes, fits.
    xmlDoc* pDoc = pCtxt != nullptr
                       ? xmlCtxtReadMemory(pCtxt, strText.data(), static_cast<int>(strText.size()), nullptr, nullptr,
                                           LIBXML_OPTIONS)
                       : xmlReadMemory(strText.data(), static_cast<int>(strText.size()), nullptr, nullptr,
                                       LIBXML_OPTIONS);
    if (pDoc == nullptr) {
        abort();
    }
    if (bWalk) {
        WalkLibxml(pDoc, t);
    }
    // The tree belongs to the caller and is freed only after the walk, whose pointers lead into
    // it. Freeing is therefore part of the measured time, also when only parsing.
    xmlFreeDoc(pDoc);
}

// --- benchmarks -------------------------------------------------------------

enum EParser { OURS, PUGI, TINY, LIBXML };

// The benchmark's argument is the index 0 to 2 for Document(), not a number of bytes. The text and
// the reusable objects are prepared before the loop, so their cost is not timed.
void RunOne(benchmark::State& state, EParser eParser, bool bWalk, bool bReused)
{
    const std::string& strText = Document(static_cast<int>(state.range(0)));
    TTally t;
    CXmlParseSTL tOurs;
    pugi::xml_document tPugi;
    tinyxml2::XMLDocument tTiny;
    // The context is made for each reused run, whichever parser is chosen. When it stays null,
    // unique_ptr does not call the deleter.
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxt*)> ptrCtxt(bReused ? xmlNewParserCtxt() : nullptr,
                                                                      xmlFreeParserCtxt);
    for (auto _ : state) {
        switch (eParser) {
        case OURS:
            if (bReused) {
                ParseOurs(tOurs, strText, bWalk, t);
            } else {
                // Declared inside the loop on purpose: construction and destruction belong to the
                // cost of a fresh document.
                CXmlParseSTL tDoc;
                ParseOurs(tDoc, strText, bWalk, t);
            }
            break;
        case PUGI:
            if (bReused) {
                ParsePugi(tPugi, strText, bWalk, t);
            } else {
                pugi::xml_document tDoc;
                ParsePugi(tDoc, strText, bWalk, t);
            }
            break;
        case TINY:
            if (bReused) {
                ParseTiny(tTiny, strText, bWalk, t);
            } else {
                tinyxml2::XMLDocument tDoc;
                ParseTiny(tDoc, strText, bWalk, t);
            }
            break;
        case LIBXML:
            ParseLibxml(ptrCtxt.get(), strText, bWalk, t);
            break;
        }
        // In parse-only runs the sum stays 0; in walks this keeps the reading from being dropped
        // as unused.
        benchmark::DoNotOptimize(t.llSum);
    }
    // Total bytes over all iterations, from which the library derives the throughput, so that
    // different document sizes can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(strText.size()));
}

void BM_Memchr(benchmark::State& state)
{
    const std::string& strText = Document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const char* p = strText.data();
        const char* pEnd = p + strText.size();
        long long llTags = 0;
        // After a '<' as the last byte, the remaining length would be 0, for which memchr returns
        // null and the loop ends.
        while ((p = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(pEnd - p)))) != nullptr) {
            ++llTags;
            // Steps past the '<' just found; without it the same one would be found again without
            // end.
            ++p;
        }
        benchmark::DoNotOptimize(llTags);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(strText.size()));
}

// Deep texts: N nested elements closed in order (well formed, also for
// pugixml), N open elements followed by N end tags that match none of them,
// and N nested elements never closed. This library parses each in time linear
// in its length (pugixml stops at the first error of an ill-formed text, so
// only the well-formed one is compared).
enum EDeep { DEEP_NESTED, DEEP_UNBALANCED, DEEP_UNCLOSED };

std::string MakeDeep(EDeep eKind, int iLevels)
{
    std::string str;
    // A level takes at most 3 + 4 = 7 bytes ("<a>" and "</a>"), so 8 is enough and the string
    // never has to grow. 32,000 nested levels make 224,000 bytes, the unclosed form 96,000.
    str.reserve(static_cast<size_t>(iLevels) * 8);
    for (int i = 0; i < iLevels; ++i) {
        str += "<a>";
    }
    if (eKind != DEEP_UNCLOSED) {
        for (int i = 0; i < iLevels; ++i) {
            str += eKind == DEEP_NESTED ? "</a>" : "</b>";
        }
    }
    return str;
}

void BM_Deep(benchmark::State& state, EDeep eKind, bool bPugi)
{
    // Here the argument is the number of levels, not a document index.
    const std::string strText = MakeDeep(eKind, static_cast<int>(state.range(0)));
    CXmlParseSTL tOurs;
    pugi::xml_document tPugi;
    for (auto _ : state) {
        if (bPugi) {
            benchmark::DoNotOptimize(tPugi.load_buffer(strText.data(), strText.size()).status);
        } else {
            // The result is consumed but not tested, unlike in ParseOurs, since two of the three
            // kinds are ill-formed and a refusal must not stop the run.
            benchmark::DoNotOptimize(tOurs.ParseText(strText.c_str()));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(strText.size()));
}

// Every parser must read the same from every document.
void CheckAgreement()
{
    for (int iSize = 0; iSize < 3; ++iSize) {
        const std::string& strText = Document(iSize);
        // Index 0 is this library and the reference; 1 is pugixml, 2 tinyxml2 and 3 libxml2. The
        // message below prints this number.
        TTally atTally[4];
        CXmlParseSTL tOurs;
        ParseOurs(tOurs, strText, true, atTally[0]);
        pugi::xml_document tPugi;
        ParsePugi(tPugi, strText, true, atTally[1]);
        tinyxml2::XMLDocument tTiny;
        ParseTiny(tTiny, strText, true, atTally[2]);
        ParseLibxml(nullptr, strText, true, atTally[3]);
        for (int i = 1; i < 4; ++i) {
            // Equal counts alone could hide wrong values, so the sum is compared too: it covers
            // the numbers, the lengths of the device strings and one byte of each caption.
            if (atTally[i].llItems != atTally[0].llItems || atTally[i].llSum != atTally[0].llSum) {
                fprintf(stderr, "parser %d reads %lld items (sum %lld), this library %lld (sum %lld)\n", i,
                        atTally[i].llItems, atTally[i].llSum, atTally[0].llItems, atTally[0].llSum);
                abort();
            }
        }
        fprintf(stderr, "document %d: %zu bytes, %lld items\n", iSize, strText.size(), atTally[0].llItems);
    }
}

void Register()
{
    const char* const aszSizes[3] = {"1KB", "1MB", "50MB"};
    const struct {
        EParser e;
        const char* sz;
    } atParsers[] = {{OURS, "ours"}, {PUGI, "pugixml"}, {TINY, "tinyxml2"}, {LIBXML, "libxml2"}};
    const struct {
        EDeep e;
        const char* sz;
    } atDeep[] = {{DEEP_NESTED, "nested"}, {DEEP_UNBALANCED, "unbalanced"}, {DEEP_UNCLOSED, "unclosed"}};
    for (const auto& d : atDeep) {
        for (const bool bPugi : {false, true}) {
            if (bPugi && d.e != DEEP_NESTED) {
                continue;
            }
            // Copied so that the lambda can capture it by value. The benchmark runs after
            // Register() has returned, when d and its array no longer exist.
            const EDeep e = d.e;
            benchmark::RegisterBenchmark((std::string("deep/") + d.sz + (bPugi ? "/pugixml" : "/ours")).c_str(),
                                         [e, bPugi](benchmark::State& state) { BM_Deep(state, e, bPugi); })
                ->Arg(32000)
                ->Arg(256000)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (int iSize = 0; iSize < 3; ++iSize) {
        benchmark::RegisterBenchmark((std::string("memchr/") + aszSizes[iSize]).c_str(), BM_Memchr)->Arg(iSize);
        for (const bool bWalk : {false, true}) {
            for (const auto& p : atParsers) {
                for (const bool bReused : {false, true}) {
                    // Builds names such as "walk/1MB/libxml2/reused", so a name filter can pick
                    // out one kind, size or parser. The loops give 3 * 2 * 4 * 2 = 48 of them.
                    const std::string strName = std::string(bWalk ? "walk/" : "parse/") + aszSizes[iSize] + "/" +
                                                p.sz + (bReused ? "/reused" : "/fresh");
                    const EParser e = p.e;
                    benchmark::RegisterBenchmark(strName.c_str(), [e, bWalk, bReused](benchmark::State& state) {
                        RunOne(state, e, bWalk, bReused);
                    })->Arg(iSize)->Unit(benchmark::kMicrosecond);
                }
            }
        }
    }
}

}  // namespace

// "--count parse|walk 1KB|1MB|50MB ours|pugixml N": N runs of one benchmark's
// body (reused document) and nothing else, for instruction counts under
// callgrind (the difference between two values of N is the cost of the runs).
int CountRuns(int argc, char** argv)
{
    // Six counts the program name and "--count" along with the four values.
    if (argc != 6) {
        fprintf(stderr, "usage: xml_bench --count parse|walk 1KB|1MB|50MB ours|pugixml N\n");
        return 2;
    }
    // Only the exact words are compared: another first word means parse, another size means 50MB
    // and another parser means this library.
    const bool bWalk = strcmp(argv[2], "walk") == 0;
    const int iSize = strcmp(argv[3], "1KB") == 0 ? 0 : strcmp(argv[3], "1MB") == 0 ? 1 : 2;
    const bool bPugi = strcmp(argv[4], "pugixml") == 0;
    // With 0, or text that is not a number, the loop does not run; what remains is the fixed cost
    // of start-up and of making the document.
    const int iRuns = atoi(argv[5]);
    const std::string& strText = Document(iSize);
    TTally t;
    CXmlParseSTL tOurs;
    pugi::xml_document tPugi;
    for (int i = 0; i < iRuns; ++i) {
        if (bPugi) {
            ParsePugi(tPugi, strText, bWalk, t);
        } else {
            ParseOurs(tOurs, strText, bWalk, t);
        }
    }
    // The totals cover all runs: ten walks of the 1KB text print 160 items, while parse-only runs
    // print 0.
    printf("%lld items, sum %lld\n", t.llItems, t.llSum);
    return 0;
}

int main(int argc, char** argv)
{
    // Handled before anything else, so that the agreement check and the making of all three
    // documents do not enter the instruction counts.
    if (argc >= 2 && strcmp(argv[1], "--count") == 0) {
        return CountRuns(argc, argv);
    }
    xmlInitParser();
    // Runs before any measurement, so that timings are not reported for parsers that disagree. It
    // also makes all three documents ahead of the benchmarks.
    CheckAgreement();
    Register();
    // Removes the options it knows from argc and argv; whatever is left over is reported as an
    // error by the next call. Register() comes first, so that the benchmarks exist when they are
    // selected and run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must come after the last use of libxml2, as it releases the library's global state.
    xmlCleanupParser();
    return 0;
}

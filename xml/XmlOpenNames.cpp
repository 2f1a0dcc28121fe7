// SPDX-License-Identifier: Apache-2.0
// Names of the open elements of a parse, by the end tags that close them.

#include "xml/XmlOpenNames.h"

#include <chrono>
#include <random>

#include "xml/XmlScanner.h"

namespace {

// A Mersenne prime: 2^61 leaves the remainder 1, so MulMod can reduce a product by adding its high
// bits to its low 61 bits, without a division.
constexpr uint64_t PRIME = (uint64_t{1} << 61) - 1;
constexpr uint64_t MIN_BASE = uint64_t{1} << 20;
constexpr size_t FIRST_BUCKETS = 256;

__extension__ typedef unsigned __int128 Wide;

// a * b mod 2^61 - 1, for a and b below it.
inline uint64_t MulMod(uint64_t a, uint64_t b)
{
    const Wide w = static_cast<Wide>(a) * b;
    // With both factors below PRIME, the low part is at most PRIME and the high part is below it,
    // so the sum stays under twice PRIME and one subtraction is enough.
    uint64_t r = (static_cast<uint64_t>(w) & PRIME) + static_cast<uint64_t>(w >> 61);
    if (r >= PRIME) {
        r -= PRIME;
    }
    return r;
}

// The hash of a name one byte longer.
inline uint64_t Extend(uint64_t uHash, uint64_t uBase, unsigned char ch)
{
    // The added 1 makes a zero byte count too. From the empty hash 0, 'a' (97) gives 98, and a
    // following 'b' gives 98 * base + 99, reduced.
    uint64_t r = MulMod(uHash, uBase) + ch + 1u;
    if (r >= PRIME) {
        r -= PRIME;
    }
    return r;
}

uint64_t DrawBase()
{
    uint64_t u = 0;
    try {
        std::random_device tDevice;
        u = (static_cast<uint64_t>(tDevice()) << 32) ^ tDevice();
    } catch (...) {
        // No source of randomness: the clock and an address still differ between runs.
    }
    u ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15u;
    u ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&u));
    return MIN_BASE + u % (PRIME - MIN_BASE);
}

}  // namespace

uint64_t COpenNames::ProcessBase()
{
    // Drawn on the first call and then kept, so every index built with the default base hashes
    // alike.
    static const uint64_t s_uBase = DrawBase();
    return s_uBase;
}

// The reduction keeps a base given by the caller within the range that MulMod needs.
COpenNames::COpenNames(uint64_t uBase) : m_uBase(uBase % PRIME)
{
    Rehash(FIRST_BUCKETS);
}

size_t COpenNames::Bucket(uint64_t uHash) const
{
    // The top bits of the product pick the bucket: 256 buckets give a shift of 56, which leaves 8
    // bits.
    return static_cast<size_t>((uHash * 0x9E3779B97F4A7C15u) >> m_iBucketShift);
}

void COpenNames::Rehash(size_t uBuckets)
{
    int iBits = 0;
    while ((size_t{1} << iBits) < uBuckets) {
        ++iBits;
    }
    m_iBucketShift = 64 - iBits;
    m_vecBuckets.assign(size_t{1} << iBits, -1);
    // Nodes keep their positions, since entries refer to them by index; only the bucket chains are
    // rebuilt.
    for (size_t n = 0; n < m_vecNodes.size(); ++n) {
        const size_t b = Bucket(m_vecNodes[n].uHash);
        m_vecNodes[n].iNext = m_vecBuckets[b];
        m_vecBuckets[b] = static_cast<int>(n);
    }
}

// Compares hash and length, not bytes, so colliding names of one length share a node; Find has to
// check the stacked name.
int COpenNames::FindNode(uint64_t uHash, int iLen)
{
    for (int n = m_vecBuckets[Bucket(uHash)]; n >= 0; n = m_vecNodes[static_cast<size_t>(n)].iNext) {
        ++m_uSteps;
        const TNode& tNode = m_vecNodes[static_cast<size_t>(n)];
        if (tNode.uHash == uHash && tNode.iLen == iLen) {
            return n;
        }
    }
    return -1;
}

void COpenNames::AddEntry(uint64_t uHash, int iLen, int iLevel)
{
    int n = FindNode(uHash, iLen);
    if (n < 0) {
        // Growth comes before the bucket is computed, because Rehash changes the shift. It keeps
        // the average chain at one node or less.
        if (m_vecNodes.size() >= m_vecBuckets.size()) {
            Rehash(2 * m_vecBuckets.size());
        }
        n = static_cast<int>(m_vecNodes.size());
        const size_t b = Bucket(uHash);
        m_vecNodes.push_back({uHash, iLen, -1, m_vecBuckets[b]});
        m_vecBuckets[b] = n;
    }
    TNode& tNode = m_vecNodes[static_cast<size_t>(n)];
    m_vecEntries.push_back({n, iLevel, tNode.iTop});
    tNode.iTop = static_cast<int>(m_vecEntries.size()) - 1;
}

void COpenNames::Push(int iLevel, const std::string& strName)
{
    const int iLen = static_cast<int>(strName.size());
    const char* p = strName.data();
    uint64_t uHash = 0;
    for (int k = 0; k < iLen; ++k) {
        // The shorter names that close it stop before one of the bytes that
        // may follow a matched name (in a stacked name: '=', '[' or ']').
        const char ch = p[k];
        // At this point uHash covers the k bytes before ch: "a=b" is entered as "a" here and as
        // "a=b" after the loop.
        if (XmlChars::Is(ch, XmlChars::MATCH_END)) {
            AddEntry(uHash, k, iLevel);
        }
        // Tested after the entry above, so that a prefix of exactly MAX_KEY bytes is still
        // entered.
        if (k == MAX_KEY) {
            return;
        }
        uHash = Extend(uHash, m_uBase, static_cast<unsigned char>(ch));
    }
    AddEntry(uHash, iLen, iLevel);
}

void COpenNames::Truncate(int iDepth)
{
    // Levels never decrease towards the back, so popping undoes the pushes in reverse and each
    // iTop returns to the next level outwards. Nodes stay, with iTop -1 when none is open, and are
    // reused if the name opens again.
    while (!m_vecEntries.empty() && m_vecEntries.back().iLevel > iDepth) {
        ++m_uSteps;
        const TEntry& tEntry = m_vecEntries.back();
        m_vecNodes[static_cast<size_t>(tEntry.iNode)].iTop = tEntry.iBelow;
        m_vecEntries.pop_back();
    }
}

int COpenNames::Find(const char* szName, int iLen, const std::vector<ScanRecord>& vecStack, int iDepth)
{
    if (iLen > MAX_KEY) {
        for (int iLevel = iDepth; iLevel >= 1; --iLevel) {
            ++m_uSteps;
            if (Closes(vecStack[static_cast<size_t>(iLevel - 1)].strText, szName, iLen)) {
                return iLevel;
            }
        }
        return 0;
    }
    uint64_t uHash = 0;
    for (int k = 0; k < iLen; ++k) {
        uHash = Extend(uHash, m_uBase, static_cast<unsigned char>(szName[k]));
    }
    const int n = FindNode(uHash, iLen);
    if (n < 0) {
        return 0;
    }
    // Innermost first; past the first entry only when names collide.
    for (int e = m_vecNodes[static_cast<size_t>(n)].iTop; e >= 0; e = m_vecEntries[static_cast<size_t>(e)].iBelow) {
        ++m_uSteps;
        const int iLevel = m_vecEntries[static_cast<size_t>(e)].iLevel;
        // The depth test comes first, as it keeps the stack lookup to levels that are still open.
        if (iLevel <= iDepth && Closes(vecStack[static_cast<size_t>(iLevel - 1)].strText, szName, iLen)) {
            return iLevel;
        }
    }
    return 0;
}

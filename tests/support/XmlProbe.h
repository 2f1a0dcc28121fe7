/* SPDX-License-Identifier: Apache-2.0 */
#ifndef KAVRA_TESTS_SUPPORT_XMLPROBE_H
#define KAVRA_TESTS_SUPPORT_XMLPROBE_H

// The document with its internal operations opened up, for tests and fuzzing.

#include <string>

#include "xml/XmlParseSTL.h"

class XmlProbe : public CXmlParseSTL {
public:
    using CXmlParseSTL::AdjustAfterEdit;
    using CXmlParseSTL::ElementName;
    using CXmlParseSTL::FindAttribute;
    using CXmlParseSTL::FindChildByName;
    using CXmlParseSTL::GrowElementIndex;
    using CXmlParseSTL::InsertNodeText;
    using CXmlParseSTL::LinkElement;
    using CXmlParseSTL::MatchName;
    using CXmlParseSTL::ParseElements;
    using CXmlParseSTL::Rec;
    using CXmlParseSTL::ReplaceText;
    using CXmlParseSTL::ScanName;
    using CXmlParseSTL::UnescapeText;
};

#endif

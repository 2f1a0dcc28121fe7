// SPDX-License-Identifier: Apache-2.0
// The escaping of text written into XML: the device lists and the XML
// document's attribute values.
#include <gtest/gtest.h>

#include "proto/xmltext/XmlText.h"

using Kavra::Proto::EscapeXml;

TEST(XmlText, EscapesTheFiveCharactersAndKeepsTheRest)
{
    EXPECT_EQ("&lt;&amp;&gt;&apos;&quot;x", EscapeXml("<&>'\"x"));
    EXPECT_EQ("&amp;amp;", EscapeXml("&amp;"));
    EXPECT_EQ("\xc9\xe8", EscapeXml("\xc9\xe8"));
}

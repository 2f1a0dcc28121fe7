/* SPDX-License-Identifier: Apache-2.0 */
#ifndef KAVRA_TESTS_SUPPORT_XMLCHECK_H
#define KAVRA_TESTS_SUPPORT_XMLCHECK_H

// Checks of a document's index against its text, shared by the tests and the
// fuzz target. Each returns an empty string when all is well, else what is wrong.

#include <string>

#include "xml/XmlParseSTL.h"

// Every record in index order, one per line:
// "i name start+length start-tag/end-tag [NE] p=parent c=first n=next v=prev".
std::string DumpIndex(const CXmlParseSTL& tDoc);

// The index's own invariants: links form one tree over records 1..used-1,
// every element lies inside the text and inside its parent's content, in
// order, with '<' and '>' where its tags begin and end.
std::string CheckIndex(const CXmlParseSTL& tDoc);

// The index against a fresh parse of the same text, element by element in
// document order (indices may differ after edits).
std::string CompareWithFreshParse(const CXmlParseSTL& tDoc);

// True when the text holds no error token (scanner errors).
bool ScansWithoutErrors(const std::string& strText);

#endif

#pragma once

// The names of the exchange between updaters and the update server, spelled once for both.
//
// The query, as the messenger prints it, with what the updater adds last:
//   <s><update><component project='P' name='N' type='T' version='V'/>...
//              <patches format='zstd'/></update></s>
// The answer, one request element per component asked for:
//   <answer><request project='P' name='N' type='T'>
//       <latest/> | <noSuchUpdate/> | <noSuchComponent/> | the fields below
//   </request>...</answer>
class ExchangeNames
{
public:
    // The query.
    static constexpr char update[] = "update";
    static constexpr char component[] = "component";
    static constexpr char patches[] = "patches";
    static constexpr char patchFormat[] = "format";

    // A component's identity and version, as attributes of a component or request.
    static constexpr char project[] = "project";
    static constexpr char name[] = "name";
    static constexpr char type[] = "type";
    static constexpr char version[] = "version";

    // The answer.
    static constexpr char request[] = "request";
    static constexpr char latest[] = "latest";
    static constexpr char noSuchUpdate[] = "noSuchUpdate";
    static constexpr char noSuchComponent[] = "noSuchComponent";

    // An update's fields, each a text element of its request. The first ones are the
    // description file's keys of the same names.
    static constexpr char description[] = "description";
    static constexpr char changelog[] = "changelog";
    static constexpr char critical[] = "critical";
    static constexpr char timestamp[] = "timestamp";
    static constexpr char author[] = "author";
    static constexpr char copyrights[] = "copyrights";
    static constexpr char webpage[] = "webpage";
    static constexpr char email[] = "email";
    static constexpr char link[] = "link";
    // The publisher's seal.
    static constexpr char size[] = "size";
    static constexpr char sha256[] = "sha256";
    static constexpr char signature[] = "signature";
    static constexpr char signatureOfTheTexts[] = "signature2";
    // Beside a delta with patches, the full package's link and seal.
    static constexpr char fullLink[] = "fullLink";
    static constexpr char fullSize[] = "fullSize";
    static constexpr char fullSha256[] = "fullSha256";
    static constexpr char fullSignature[] = "fullSignature";
    static constexpr char fullSignatureOfTheTexts[] = "fullSignature2";
};

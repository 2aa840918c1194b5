/*
 * Checks the text that dipole_tags builds from the result tags set on a network dipole: one
 * element per line, lists in brackets, NaN as 0.0 and false as 0, while a text value raises
 * ServerError.
 */
#include "bridge/result_tags.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/errors.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;

TEST(DipoleTags, OneLinePerTagInFirstWrittenOrder) {
    network::Network net;
    network::Dipole& d = net.dipole(network::addResistor(net, Value(1.0)));
    EXPECT_EQ(dipole_tags(d), "");
    (void)d.out_tags();
    // Asking for the tags without setting one still writes nothing.
    EXPECT_EQ(dipole_tags(d), "");
    auto& tags = d.out_tags();
    tags.set("tap-pos", Value(3));
    tags.set("tap-ratio", Value(1.0375));
    tags.set("Vt", Value(Value::List{Value(0.98), Value(1.01)}));
    // A list of one value keeps its brackets, which tells it apart from a plain number.
    tags.set("one", Value(Value::List{Value(5.0)}));
    tags.set("none", Value(Value::List{}));
    // Nesting is flattened row by row: the 2 by 3 matrix comes out as one list of six, without its
    // row bounds.
    tags.set("grid", Value(Value::List{Value(Value::List{Value(1), Value(2), Value(3)}),
                                       Value(Value::List{Value(4), Value(5), Value(6)})}));
    tags.set("bad", Value(std::numeric_limits<double>::quiet_NaN()));
    tags.set("off", Value(false));
    tags.set("tap-pos", Value(4));  // a later value keeps the tag's place
    EXPECT_EQ(dipole_tags(d),
              "<tap-pos>4</tap-pos>\n<tap-ratio>1.0375</tap-ratio>\n<Vt>[0.98, 1.01]</Vt>\n<one>[5]</one>\n"
              "<none>[]</none>\n<grid>[1, 2, 3, 4, 5, 6]</grid>\n<bad>0.0</bad>\n<off>0</off>\n");
}

TEST(DipoleTags, TextValueIsAWriterFault) {
    network::Network net;
    network::Dipole& d = net.dipole(network::addResistor(net, Value(1.0)));
    d.out_tags().set("state", Value("ouvert"));
    testing::expectError<core::ServerError>([&] { (void)dipole_tags(d); }, "résultat non numérique pour <state>");
}

}  // namespace
}  // namespace tarvolt::bridge

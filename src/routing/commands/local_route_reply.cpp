/*
 * Turns a route into the JSON text of a reply by appending to one string. Planning fills the
 * scratch plan; ReplyWriter then reads that plan along with the graph's coordinates and texts. It
 * writes the route geometry first and notes where each point begins, because step geometries,
 * maneuver locations and the nested route object are copied from text already in the string. Both
 * halves therefore need the same graph, path and scratch, with planning done first.
 */
#include "routing/commands/local_route_reply.hpp"

#include <cmath>
#include <string_view>

#include "app/json_text.hpp"

namespace qv::routing {
namespace {

constexpr std::string_view kEmptyLine = R"({"coordinates":[],"type":"LineString"})";

class ReplyWriter {
 public:
  ReplyWriter(std::string& out, const RoutingGraph& graph, const NodePath& path,
              RouteReplyScratch& scratch)
      : out_(out), graph_(graph), path_(path), plan_(scratch.plan), point_at_(scratch.point_at) {}

  // @pre plan_ is the plan of path_ when it has two nodes or more
  void write() {
    // A path of fewer than two nodes has no edge and gets no plan, so this fixed reply is written
    // without reading plan_, which may still describe an earlier route.
    if (path_.size() < 2) {
      out_ += R"({"geometry":)";
      out_ += kEmptyLine;
      out_ += R"(,"distance_m":0.0,"duration_s":0.0,"legs":[],"route":{"distance":0.0,)";
      out_ += R"("duration":0.0,"geometry":)";
      out_ += kEmptyLine;
      out_ += R"(,"legs":[]}})";
      return;
    }
    // The totals are formatted once because they recur: the distance three times, the duration
    // five times, since it also serves as the weight of the leg and of the route.
    distance_.clear();
    append_json_number(distance_, plan_.distance);
    duration_.clear();
    append_json_number(duration_, plan_.duration);

    out_ += R"({"geometry":)";
    // Kept as offsets, not pointers, because later appends may reallocate the string.
    const std::size_t geometry_at = out_.size();
    write_route_geometry();
    const std::size_t geometry_end = out_.size();
    // The rest is about three times the geometry again, plus the steps' own members.
    out_.reserve(out_.size() + 3 * (geometry_end - geometry_at) + 512 * (plan_.steps.size() + 2));

    out_ += R"(,"distance_m":)";
    out_ += distance_;
    out_ += R"(,"duration_s":)";
    out_ += duration_;
    out_ += R"(,"legs":)";
    const std::size_t legs_at = out_.size();
    write_legs();
    const std::size_t legs_end = out_.size();

    out_ += R"(,"route":{"distance":)";
    out_ += distance_;
    out_ += R"(,"duration":)";
    out_ += duration_;
    out_ += R"(,"geometry":)";
    // Appending a string's own substring is well defined for std::string, even when it has to
    // grow.
    out_.append(out_, geometry_at, geometry_end - geometry_at);
    out_ += R"(,"legs":)";
    out_.append(out_, legs_at, legs_end - legs_at);
    out_ += R"(,"weight":)";
    out_ += duration_;
    out_ += R"(,"weight_name":"duration"}})";
  }

 private:
  // {"coordinates":[[lon,lat],…],"type":"LineString"}, noting where each point starts;
  // point_at_ ends with the position one past the last point's comma, as if one
  // followed, so point i spans point_at_[i] to point_at_[i + 1] - 1.
  void write_route_geometry() {
    out_ += R"({"coordinates":[)";
    point_at_.clear();
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0)
        out_ += ',';
      point_at_.push_back(out_.size());
      const NodeIndex v = path_[i];
      out_ += '[';
      append_json_number(out_, graph_.lon[v]);
      out_ += ',';
      append_json_number(out_, graph_.lat[v]);
      out_ += ']';
    }
    // The extra one stands for a comma, so the last point needs no special case. With
    // nine-character points starting at 28 and 38, the text ends at 47 and 48 is stored; the last
    // point then spans 38 to 47.
    point_at_.push_back(out_.size() + 1);
    out_ += R"(],"type":"LineString"})";
  }

  // Path positions first to last, inclusive, copied from the route geometry.
  void copy_points(std::size_t first, std::size_t last) {
    // A run is copied in one piece with its inner commas, and the minus one drops the comma after
    // the last point. With starts 28, 38 and 48, points 0 to 1 are the 19 characters from 28.
    out_.append(out_, point_at_[first], point_at_[last + 1] - 1 - point_at_[first]);
  }

  void write_number(double value) { append_json_number(out_, value); }

  void write_step(const std::string& distance, const std::string& duration, std::size_t first,
                  std::size_t last, double bearing_after, double bearing_before,
                  std::size_t location, const char* modifier, const char* type,
                  const PathEdge& named) {
    out_ += R"({"distance":)";
    out_ += distance;
    out_ += R"(,"duration":)";
    out_ += duration;
    out_ += R"(,"geometry":{"coordinates":[)";
    if (first == last) {  // the arrival step's two points at the goal
      copy_points(first, first);
      out_ += ',';
    }
    copy_points(first, last);
    out_ += R"(],"type":"LineString"},"intersections":[],"maneuver":{"bearing_after":)";
    write_number(std::round(bearing_after));
    out_ += R"(,"bearing_before":)";
    write_number(std::round(bearing_before));
    out_ += R"(,"location":)";
    copy_points(location, location);
    out_ += R"(,"modifier":")";
    out_ += modifier;
    out_ += R"(","type":")";
    out_ += type;
    out_ += R"("},"mode":"driving","name":)";
    append_json_string(out_, graph_text(graph_, named.name_id));
    out_ += R"(,"ref":)";
    append_json_string(out_, graph_text(graph_, named.ref_id));
    out_ += R"(,"weight":)";
    out_ += duration;
    out_ += '}';
  }

  void write_legs() {
    out_ += R"([{"distance":)";
    out_ += distance_;
    out_ += R"(,"duration":)";
    out_ += duration_;
    out_ += R"(,"steps":[)";
    // A step over edges 2 to 4 copies points 2 to 5, so neighbouring steps that meet at a node
    // both contain its point. Names and refs come from the step's first edge.
    for (const StepPlan& s : plan_.steps) {
      step_distance_.clear();
      append_json_number(step_distance_, s.distance);
      step_duration_.clear();
      append_json_number(step_duration_, s.duration);
      // A step over path edges f to e holds the path's points f to e + 1.
      write_step(step_distance_, step_duration_, s.first, s.last + 1, s.bearing_after,
                 s.bearing_before, s.first, s.modifier, s.type, plan_.edges[s.first]);
      // A comma is right after every planned step, since the arrival step below always follows.
      out_ += ',';
    }
    // Arrival has zero length and reuses the last edge's bearing and names. The two-node check in
    // write() means there is a last edge to take them from.
    const std::size_t goal = path_.size() - 1;
    const double arrive = plan_.bearings.back();
    static const std::string kZero = "0.0";
    write_step(kZero, kZero, goal, goal, arrive, arrive, goal, "straight", "arrive",
               plan_.edges.back());
    out_ += R"(],"summary":"","weight":)";
    out_ += duration_;
    out_ += "}]";
  }

  std::string& out_;
  const RoutingGraph& graph_;
  const NodePath& path_;
  RoutePlan& plan_;
  std::vector<std::size_t>& point_at_;
  std::string distance_, duration_, step_distance_, step_duration_;
};

}  // namespace

void plan_local_route_reply(const RoutingGraph& graph, const NodePath& path,
                            RouteReplyScratch& scratch) {
  if (path.size() >= 2)
    plan_route(graph, path, scratch.plan);
}

// The scratch must come from plan_local_route_reply for this same graph and path. The text is
// appended, so whatever the string already holds stays in front.
void write_planned_local_route_reply(std::string& out, const RoutingGraph& graph,
                                     const NodePath& path, RouteReplyScratch& scratch) {
  ReplyWriter(out, graph, path, scratch).write();
}

void write_local_route_reply(std::string& out, const RoutingGraph& graph, const NodePath& path,
                             RouteReplyScratch& scratch) {
  plan_local_route_reply(graph, path, scratch);
  write_planned_local_route_reply(out, graph, path, scratch);
}

}  // namespace qv::routing
